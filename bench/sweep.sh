#!/usr/bin/env bash
# Cost, latency and memory as channels grow: 1, 4, 16 and 64 live channels with
# a viewer each, every channel about 2 Mbit/s at 25 fps, next to socat (floor)
# and ffmpeg -c copy (peer) at the same channel counts.
#   bench/sweep.sh [--seconds 10] [--channels "1 4 16 64"]
source "$(dirname "$0")/lib.sh"
bench_need socat socat
bench_build system_bench camlink-bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bench_clip "$tmp/2m.h264" 640x360 2M
"$BENCH_PROGRAM" sweep --clip "$tmp/2m.h264" "$@"
