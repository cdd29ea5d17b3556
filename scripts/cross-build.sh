#!/usr/bin/env bash
# Cross-builds the agent and camlink-probe for the camera (32-bit ARM,
# arm-linux-gnueabihf): size-optimised, without tests and simulators, stripped.
# The probe lands next to the agent (build/armhf/camlink-probe, ...).
#   scripts/cross-build.sh            dynamically linked  -> build/armhf/camlink
#   scripts/cross-build.sh --static   statically linked   -> build/armhf-static/camlink
#   scripts/cross-build.sh --systest-dir DIR
#                                     the system tests' agent: dynamically linked,
#                                     device directory DIR    -> build/armhf-systest/camlink
#   scripts/cross-build.sh --bench-dir DIR
#                                     the same for the benchmarks' device
#                                     directory                -> build/armhf-bench/camlink
# Installs the cross toolchain (and qemu-user, to try the binary) with apt-get
# when run as root; otherwise names what is missing.
# Extra arguments after the mode go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

triple=arm-linux-gnueabihf
mode=dynamic
systest_dir=""
build_dir=build/armhf-systest
if [ "${1:-}" = "--static" ]; then
  mode=static
  shift
elif [ "${1:-}" = "--systest-dir" ]; then
  if [ -z "${2:-}" ]; then
    echo "usage: $0 --systest-dir DIR [cmake arguments]" >&2
    exit 2
  fi
  systest_dir=$2
  shift 2
elif [ "${1:-}" = "--bench-dir" ]; then
  if [ -z "${2:-}" ]; then
    echo "usage: $0 --bench-dir DIR [cmake arguments]" >&2
    exit 2
  fi
  systest_dir=$2
  build_dir=build/armhf-bench
  shift 2
elif [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

missing=()
for tool in cmake:cmake ninja:ninja-build "$triple-g++:crossbuild-essential-armhf"; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing: ${missing[*]} qemu-user"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" qemu-user
  else
    echo "Missing: ${missing[*]}" >&2
    echo "Install them (as root: apt-get install ${missing[*]} qemu-user) and run again." >&2
    exit 1
  fi
fi

build=build/armhf
# Every function and object in its own section, so the linker drops what
# nothing reaches; shared-library calls bound once at start-up.
cxxflags="-ffunction-sections -fdata-sections"
ldflags="-Wl,--gc-sections -Wl,-O1 -Wl,--as-needed"
if [ "$mode" = static ]; then
  build=build/armhf-static
  ldflags="$ldflags -static"
fi
extra=()
if [ -n "$systest_dir" ]; then
  # Same program and options; only the device directory differs, so the
  # system tests run it (under qemu-arm) against their device simulator.
  build=$build_dir
  extra=(-DCAMLINK_DEVICE_DIR="$systest_dir")
fi

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
  -DCAMLINK_WERROR=ON -DCAMLINK_BUILD_TESTS=OFF -DCAMLINK_BUILD_TOOLS=OFF "${extra[@]}" "$@" >/dev/null
cmake --build "$build" --target camlink camlink-probe -j 2

"$triple-strip" --strip-all -R .comment -o "$build/camlink" "$build/Source/camlink"
"$triple-strip" --strip-all -R .comment -o "$build/camlink-probe" "$build/tools/probe/camlink-probe"
size=$(stat -c %s "$build/camlink")
echo "armhf camlink-probe ($mode, stripped): $build/camlink-probe"
echo "armhf camlink ($mode, stripped): $build/camlink"
echo "  $size bytes ($(( (size + 1023) / 1024 )) KiB)"
if [ "$mode" = dynamic ]; then
  limit=$((512 * 1024))
  needed=$("$triple-readelf" -d "$build/camlink" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "  needs: $needed"
  if [ "$size" -ge "$limit" ]; then
    echo "  over the 512 KiB budget" >&2
    exit 1
  fi
fi
