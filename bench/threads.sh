#!/usr/bin/env bash
# Address space, resident set, threads and each thread's stack use of the agent
# with 64 cameras and a viewer on each: the native Release build, then the armhf
# build (scripts/cross-build.sh) under qemu-arm. Arguments go to both runs
# (e.g. --cameras 16 --seconds 20).
source "$(dirname "$0")/lib.sh"
bench_build system_bench camlink-bench
echo "=== native"
"$BENCH_PROGRAM" threads "$@"
qemu=$(command -v qemu-arm || true)
sysroot=/usr/arm-linux-gnueabihf
if [ -z "$qemu" ] || [ ! -d "$sysroot" ]; then
  echo "no qemu-arm or no $sysroot: armhf figures skipped (apt-get install qemu-user crossbuild-essential-armhf)" >&2
  exit 0
fi
bench_locked "$BENCH_ROOT/scripts/cross-build.sh" --bench-dir "$BENCH_BUILD/bench-device" >/dev/null
# The guest base is fixed so that the guest's mappings can be told apart from
# the emulator's own; VmSize, RSS and threads are the emulator's.
base=0x1000000000
echo "=== armhf under qemu-arm"
CAMLINK_BENCH_AGENT_BINARY="$qemu -B $base -L $sysroot $BENCH_ROOT/build/armhf-bench/camlink" \
  "$BENCH_PROGRAM" threads --guest-base "$base" "$@"
