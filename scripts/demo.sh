#!/usr/bin/env bash
# The demo: builds camlink and both simulators, then runs the whole system for
# about 20 seconds: the device simulator plays the camera's main application,
# the platform simulator plays the video platform and a viewer who watches two
# live cameras and plays back a recording. Prints a summary, writes the relayed
# streams (and PNG stills when ffmpeg is present) and leaves nothing running.
#   scripts/demo.sh [SECONDS]
# As root it runs inside a private network namespace (the master's port 8080
# and the discovery broadcast stay private); otherwise on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}

source scripts/lib/deps.sh
ensure_build_deps

build="$root/build/demo"
device="$build/device"
out="$build/out"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMLINK_BUILD_TESTS=OFF \
  -DCAMLINK_DEVICE_DIR="$device" >/dev/null
cmake --build "$build" -j "$(nproc)" --target camlink camlink-devsim camlink-platsim
rm -rf "$device" "$out"
mkdir -p "$device" "$out"

runner=(bash)
where="on loopback"
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  runner=(unshare -n bash)
  where="in a private network namespace"
elif (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "port 8080 on loopback is taken; run the demo as root (private namespace) or free the port" >&2
  exit 1
fi
echo "Running devsim, platsim and camlink $where for ${seconds} s ..."

# One script for the namespace: every process it starts, it ends by pid.
"${runner[@]}" -s "$build" "$device" "$out" "$seconds" <<'RUN'
set -u
build=$1 device=$2 out=$3 seconds=$4
ip link set lo up 2>/dev/null || true
"$build/tools/devsim/camlink-devsim" --dir "$device" --channels 2 --quiet --seconds $((seconds + 10)) \
  >"$out/devsim.log" 2>&1 &
devsim=$!
"$build/tools/platsim/camlink-platsim" --master-port 8080 --camera-list "0:cam1,1:cam2" --view all \
  --playback cam1 --record-range "2024-03-10 00:00:00,2024-03-10 23:59:59" --out "$out" --seconds "$seconds" \
  >"$out/platsim.log" 2>&1 &
platsim=$!
sleep 0.3
"$build/Source/camlink" >"$out/agent.log" 2>&1 &
agent=$!
wait "$platsim"
kill "$agent" 2>/dev/null; wait "$agent" 2>/dev/null
kill "$devsim" 2>/dev/null; wait "$devsim" 2>/dev/null
exit 0
RUN

echo
echo "== camlink demo summary =="
login=$(grep -m1 'logic: got type 1 ' "$out/platsim.log" || true)
devid=$(sed -n 's/.*"devId":"\([^"]*\)".*/\1/p' <<<"$login")
echo "device identity: ${devid:-none} (device simulator, 2 channels)"
echo "cameras registered: $(grep -c 'registered camera' "$out/platsim.log" || true), playbacks opened: $(grep -c 'registered playback' "$out/platsim.log" || true)"
sed -n '/== summary ==/,$p' "$out/platsim.log" | tail -n +2
if command -v ffmpeg >/dev/null 2>&1; then
  for f in "$out"/*.h264; do
    [ -s "$f" ] || continue
    ffmpeg -v error -y -i "$f" -vf "select=gte(n\,30)" -frames:v 1 "${f%.h264}.png" && echo "still: ${f%.h264}.png"
  done
fi
echo "relayed streams, logs and stills: $out"
