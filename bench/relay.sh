#!/usr/bin/env bash
# Relay cost: CPU seconds per relayed GiB for one and four live channels at a
# high bit rate, against socat (raw copy floor) and ffmpeg -c copy (peer).
source "$(dirname "$0")/lib.sh"
bench_need socat socat
bench_build system_bench camlink-bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bench_high_clip "$tmp/high.h264"
"$BENCH_PROGRAM" relay --clip "$tmp/high.h264" "$@"
