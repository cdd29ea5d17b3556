#!/usr/bin/env bash
# Relay cost: CPU seconds per relayed GiB for one and four live channels at a
# high bit rate, against socat (raw copy floor) and ffmpeg -c copy (peer).
# The high-bit-rate clip is made here, in a temporary directory.
source "$(dirname "$0")/lib.sh"
bench_need socat socat
bench_need ffmpeg ffmpeg
bench_build system_bench camlink-bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# 1280x720 with grain, about 15 Mbit/s at 25 fps; one IDR a second, no B-frames,
# parameter sets before every IDR, like the camera's encoder.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -t 4 -vf "noise=alls=12:allf=t" \
  -c:v libx264 -preset ultrafast -profile:v high -pix_fmt yuv420p -bf 0 -g 25 \
  -x264-params "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1" -b:v 16M -maxrate 16M -bufsize 2M \
  -f h264 "$tmp/high.h264"
"$BENCH_PROGRAM" relay --clip "$tmp/high.h264" "$@"
