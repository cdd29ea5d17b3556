#!/usr/bin/env bash
# Peak resident set with four live channels and two playbacks, first with the
# test clips, then with a high-bit-rate clip; and with one viewer stalled.
source "$(dirname "$0")/lib.sh"
bench_build system_bench camlink-bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bench_high_clip "$tmp/high.h264"
"$BENCH_PROGRAM" memory "$@"
"$BENCH_PROGRAM" memory --clip "$tmp/high.h264" "$@"
