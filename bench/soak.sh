#!/usr/bin/env bash
# Soak run: bench/soak.sh MINUTES
# Builds the agent and both simulators (through the shared build lock), then
# the soak driver beside them, and runs it for MINUTES minutes in a private
# network namespace. Prints the agent's resident set and descriptors over
# time; exits non-zero when they grow or the agent ends.
set -euo pipefail
minutes=${1:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CAMLINK_SOAK_BUILD:-$root/build-soak}
lock=${CAMLINK_BUILD_LOCK:-/tmp/camlink-build.lock}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMLINK_WERROR=ON >/dev/null
flock "$lock" cmake --build "$build" -j2 --target camlink-systest camlink_lib devsim platsim

# The driver is one file; it links the simulators' libraries and the system
# tests' process and namespace helpers.
driver=$build/camlink-soak
flock "$lock" c++ -std=c++17 -O2 -Wall -Wextra -Wshadow -Werror -pthread \
  -I"$root/Include" -I"$root/Source" -I"$build/generated" -I"$root/tests" \
  -I"$root/tools/devsim/include" -I"$root/tools/platsim/include" \
  -DCAMLINK_SOAK_AGENT="\"$build/Source/camlink-systest\"" \
  -DCAMLINK_SOAK_DEVICE_DIR="\"$build/systest-device\"" \
  -DCAMLINK_SOAK_DATA_DIR="\"$root/tests/data\"" -DCAMLINK_SOURCE_DIR="\"$root\"" \
  "$root/bench/soak_driver.cpp" "$root/tests/support/AgentProcess.cpp" "$root/tests/support/PrivateNetwork.cpp" \
  "$build/tools/platsim/libplatsim.a" "$build/tools/devsim/libdevsim.a" "$build/Source/libcamlink_lib.a" \
  -o "$driver"

exec "$driver" "$minutes" "$build/soak-out"
