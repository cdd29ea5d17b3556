#!/usr/bin/env bash
# Footprint: the stripped agent, native (Release) and cross-built for the camera
# (32-bit ARM, arm-linux-gnueabihf, size-optimised, dynamically linked against
# the C and C++ libraries), against the 512 KiB budget.
source "$(dirname "$0")/lib.sh"
bench_build camlink
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
strip --strip-all -R .comment -o "$tmp/camlink-native" "$BENCH_BUILD/Source/camlink"
native=$(stat -c %s "$tmp/camlink-native")

# The same size options as the cross build, natively, to tell the options'
# share from the instruction set's.
flags="-ffunction-sections -fdata-sections"
sizebuild="$BENCH_ROOT/build/bench-native-size"
cmake -S "$BENCH_ROOT" -B "$sizebuild" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--gc-sections -Wl,-O1 -Wl,--as-needed" \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DCAMLINK_WERROR=ON -DCAMLINK_BUILD_TESTS=OFF \
  -DCAMLINK_BUILD_TOOLS=OFF >/dev/null
bench_locked cmake --build "$sizebuild" --target camlink -j2 >/dev/null
strip --strip-all -R .comment -o "$tmp/camlink-native-size" "$sizebuild/Source/camlink"
nativesize=$(stat -c %s "$tmp/camlink-native-size")

triple=arm-linux-gnueabihf
if [ -x "$BENCH_ROOT/scripts/cross-build.sh" ]; then
  # The project's own cross build (installs the toolchain when missing).
  (cd "$BENCH_ROOT" && bench_locked scripts/cross-build.sh >/dev/null)
  arm="$BENCH_ROOT/build/armhf/camlink"
else
  bench_need "$triple-g++" crossbuild-essential-armhf
  # Same options as the shipped cross build: sections per function, unreached
  # code dropped at link time, whole-program optimisation, MinSizeRel.
  build="$BENCH_ROOT/build/bench-armhf"
  flags="-ffunction-sections -fdata-sections"
  cmake -S "$BENCH_ROOT" -B "$build" -G Ninja -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm \
    -DCMAKE_C_COMPILER="$triple-gcc" -DCMAKE_CXX_COMPILER="$triple-g++" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,--gc-sections -Wl,-O1 -Wl,--as-needed" \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DCAMLINK_WERROR=ON -DCAMLINK_BUILD_TESTS=OFF \
    -DCAMLINK_BUILD_TOOLS=OFF >/dev/null
  bench_locked cmake --build "$build" --target camlink -j2 >/dev/null
  "$triple-strip" --strip-all -R .comment -o "$build/camlink" "$build/Source/camlink"
  arm="$build/camlink"
fi
armsize=$(stat -c %s "$arm")
needs=$("$triple-readelf" -d "$arm" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
budget=$((512 * 1024))
kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
echo "footprint: stripped agent binary"
printf '  native x86-64 (Release)        : %8d bytes (%s)\n' "$native" "$(kib "$native")"
printf '  native x86-64 (MinSizeRel)     : %8d bytes (%s)\n' "$nativesize" "$(kib "$nativesize")"
printf '  armhf (MinSizeRel, dynamic)    : %8d bytes (%s), needs %s\n' "$armsize" "$(kib "$armsize")" "$needs"
verdict=PASS
[ "$armsize" -lt "$budget" ] || verdict=FAIL
awk -v a="$armsize" -v b="$budget" -v v="$verdict" \
  'BEGIN { printf "  budget                         : 512 KiB -> armhf at %.2fx the budget: %s\n", a / b, v }'
