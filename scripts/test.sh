#!/usr/bin/env bash
# Builds camlink with warnings as errors and runs every test suite.
#   scripts/test.sh            Debug build, whole suite
#   scripts/test.sh --asan     whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan     whole suite under ThreadSanitizer
# Installs missing build dependencies with apt-get when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=debug
cmake_args=(-DCMAKE_BUILD_TYPE=Debug)
case "${1:-}" in
  "") ;;
  --asan) variant=asan; cmake_args+=(-DCAMLINK_SANITIZE=address,undefined) ;;
  --tsan) variant=tsan; cmake_args+=(-DCAMLINK_SANITIZE=thread) ;;
  *) echo "usage: $0 [--asan|--tsan]" >&2; exit 2 ;;
esac

source scripts/lib/deps.sh
ensure_build_deps

build="build/test-$variant"
cmake -S . -B "$build" -G Ninja -DCAMLINK_WERROR=ON "${cmake_args[@]}"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
