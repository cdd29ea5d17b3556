#!/usr/bin/env bash
# Congested uplink: 4 channels of about 4 Mbit/s over an 8 Mbit/s tbf link,
# then the limit is lifted; the agent with its live latency bound (the
# build's CAMLINK_LIVE_LATENCY_MS) and, in the same run, a build without it
# (CAMLINK_LIVE_LATENCY_MS=0).
source "$(dirname "$0")/lib.sh"
bench_need ffmpeg ffmpeg
bench_need tc iproute2
bench_build uplink_bench camlink-bench
# The agent without the bound, with the benchmarks' device directory.
nobound="$BENCH_BUILD-nobound"
cmake -S "$BENCH_ROOT" -B "$nobound" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMLINK_WERROR=ON \
  -DCAMLINK_BUILD_TESTS=OFF -DCAMLINK_BUILD_TOOLS=OFF -DCAMLINK_LIVE_LATENCY_MS=0 \
  -DCAMLINK_DEVICE_DIR="$BENCH_BUILD/bench-device" >/dev/null
bench_locked cmake --build "$nobound" -j2 --target camlink >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# 640x360 with grain, about 4 Mbit/s at 25 fps, one IDR a second. The
# probe tells repeats of the clip apart only within one clip period, so the
# clip is longer than any lag measured here (10 s).
ffmpeg -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -t 10 -vf "noise=alls=20:allf=t" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g 25 \
  -x264-params "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1" -b:v 4M -maxrate 4M -bufsize 1M \
  -f h264 "$tmp/clip.h264"
"$BENCH_BUILD/bench/uplink_bench" --clip "$tmp/clip.h264" --label "bound 1500 ms" "$@"
CAMLINK_BENCH_AGENT_BINARY="$nobound/Source/camlink" \
  "$BENCH_BUILD/bench/uplink_bench" --clip "$tmp/clip.h264" --label "no bound (0)" "$@"
