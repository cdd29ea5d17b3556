# Shared by the bench scripts: builds the Release benchmark tree and names its
# programs. Set CAMLINK_BUILD_LOCK to a lock file to serialise the builds with
# others on a shared machine.
set -euo pipefail
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BUILD="${BENCH_BUILD:-$BENCH_ROOT/build/bench}"
BENCH_PROGRAM="$BENCH_BUILD/bench/system_bench"

bench_locked() {  # command...
  if [ -n "${CAMLINK_BUILD_LOCK:-}" ]; then
    flock "$CAMLINK_BUILD_LOCK" "$@"
  else
    "$@"
  fi
}

bench_build() {  # targets...
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMLINK_WERROR=ON \
    -DCAMLINK_BUILD_TESTS=OFF >/dev/null
  bench_locked cmake --build "$BENCH_BUILD" -j2 --target "$@" >/dev/null
}

bench_need() {  # command package
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing $2" >&2
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
  fi
  command -v "$1" >/dev/null 2>&1 || { echo "missing: $1 (apt-get install $2)" >&2; exit 1; }
}

bench_clip() {  # output file, size, bit rate: a clip with grain at 25 fps,
  # one IDR a second, no B-frames, parameter sets before every IDR (like the
  # camera's encoder). Made at run time, never committed.
  bench_need ffmpeg ffmpeg
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2:rate=25" -t 4 -vf "noise=alls=12:allf=t" \
    -c:v libx264 -preset ultrafast -profile:v high -pix_fmt yuv420p -bf 0 -g 25 \
    -x264-params "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1" -b:v "$3" -maxrate "$3" -bufsize 2M \
    -f h264 "$1"
}

bench_high_clip() {  # output file: 1280x720, about 15 Mbit/s
  bench_clip "$1" 1280x720 16M
}
