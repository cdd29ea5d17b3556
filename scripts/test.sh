#!/usr/bin/env bash
# Builds camlink with warnings as errors and runs every test suite.
#   scripts/test.sh            Debug build, whole suite
#   scripts/test.sh --release  optimised build (RelWithDebInfo, as shipped but
#                              with debug information), whole suite
#   scripts/test.sh --asan     whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#                              (a Debug build: assertions stay on)
#   scripts/test.sh --tsan     whole suite under ThreadSanitizer
# Debug and --release also run the system test of the agent cross-built for
# the camera, under qemu-arm.
# Installs missing build dependencies with apt-get when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=debug
cmake_args=(-DCMAKE_BUILD_TYPE=Debug)
case "${1:-}" in
  "") ;;
  --release) variant=release; cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  --asan) variant=asan; cmake_args+=(-DCAMLINK_SANITIZE=address,undefined) ;;
  --tsan) variant=tsan; cmake_args+=(-DCAMLINK_SANITIZE=thread) ;;
  *) echo "usage: $0 [--release|--asan|--tsan]" >&2; exit 2 ;;
esac

source scripts/lib/deps.sh
ensure_build_deps

build="build/test-$variant"
cmake -S . -B "$build" -G Ninja -DCAMLINK_WERROR=ON "${cmake_args[@]}"
cmake --build "$build" -j "$(nproc)"

# The system tests also run the agent cross-built for the camera under
# qemu-arm (with this build's device directory compiled in). cross-build.sh
# installs the toolchain and qemu as root; elsewhere the test reports itself
# skipped when they are missing.
if [ "$variant" = debug ] || [ "$variant" = release ]; then
  if [ "$(id -u)" -eq 0 ] || { command -v arm-linux-gnueabihf-g++ && command -v qemu-arm; } >/dev/null 2>&1; then
    bash scripts/cross-build.sh --systest-dir "$(pwd)/$build/systest-device" ||
      echo "armhf build for the system tests failed; its test will report itself skipped" >&2
  fi
fi
cd "$build"
# Most of the suite's time is system tests waiting on the agent, the
# simulators and their time-outs, not using a core; each runs in namespaces
# of its own (or waits its turn: tests/support/SystemFixture.cpp), so CTest
# runs more tests at once than there are cores; ThreadSanitizer multiplies
# the processor time of every test, so fewer there. CAMLINK_TEST_JOBS
# overrides.
per_core=4
[ "$variant" = tsan ] && per_core=2
jobs=${CAMLINK_TEST_JOBS:-$(($(nproc) * per_core))}
ctest --output-on-failure -j "$jobs" --timeout 600
