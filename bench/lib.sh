# Shared by the bench scripts: builds the Release benchmark tree under the
# shared build lock and names its programs.
set -euo pipefail
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BUILD="${BENCH_BUILD:-$BENCH_ROOT/build/bench}"
BENCH_PROGRAM="$BENCH_BUILD/bench/system_bench"

bench_build() {  # targets...
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMLINK_WERROR=ON \
    -DCAMLINK_BUILD_TESTS=OFF >/dev/null
  flock /tmp/camlink-build.lock cmake --build "$BENCH_BUILD" -j2 --target "$@" >/dev/null
}

bench_need() {  # command package
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing $2" >&2
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
  fi
  command -v "$1" >/dev/null 2>&1 || { echo "missing: $1 (apt-get install $2)" >&2; exit 1; }
}
