#!/usr/bin/env bash
# Regenerates the committed test clips under tests/data/ (needs ffmpeg with libx264).
# Raw Annex-B H.264, 25 fps, one IDR a second, no B-frames: what a camera encoder sends.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing (apt-get install ffmpeg)" >&2; exit 1; }
out=tests/data
mkdir -p "$out"

clip() { # name size profile seconds
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2:rate=25" -t "$4" \
    -c:v libx264 -profile:v "$3" -pix_fmt yuv420p -bf 0 -g 25 \
    -x264-params "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1" -b:v 400k \
    -f h264 "$out/$1.h264"
}

clip clip_640x360 640x360 main 4
clip clip_1920x1080 1920x1080 high 2
ls -l "$out"
