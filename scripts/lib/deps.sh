# Sourced by the scripts: installs what a build needs on Debian when run as
# root, otherwise names what is missing.

need_pkg() { # command package
  command -v "$1" >/dev/null 2>&1 || MISSING+=("$2")
}

ensure_build_deps() {
  MISSING=()
  need_pkg cmake cmake
  need_pkg g++ g++
  need_pkg ninja ninja-build
  need_pkg ffmpeg ffmpeg
  need_pkg ffprobe ffmpeg
  need_pkg ip iproute2
  need_pkg unshare util-linux
  need_pkg tshark tshark
  [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || [ -d /usr/include/gtest ] || MISSING+=(libgtest-dev libgmock-dev)
  [ -d /usr/include/gmock ] || MISSING+=(libgmock-dev)
  if [ ${#MISSING[@]} -eq 0 ]; then return 0; fi
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing: ${MISSING[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${MISSING[@]}"
  else
    echo "Missing build dependencies: ${MISSING[*]}" >&2
    echo "Install them (as root: apt-get install ${MISSING[*]}) and run again." >&2
    # ffmpeg, iproute2 and tshark only widen the checks; the build needs the rest.
    for p in "${MISSING[@]}"; do
      case "$p" in ffmpeg|iproute2|util-linux|tshark) ;; *) exit 1 ;; esac
    done
  fi
}
