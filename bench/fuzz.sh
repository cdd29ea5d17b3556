#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs every target for SECONDS
# on a scratch copy of its seed corpus, so the committed corpus stays as it is.
#   bench/fuzz.sh [SECONDS] [TARGET...]     (default 60 s; TARGET as in fuzz_<TARGET>)
# Prints executions, coverage and corpus size per target; exits non-zero when
# any target crashed, leaked, hung or broke a check. Crash inputs and logs are
# kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
shift || true
case "$secs" in '' | *[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;; esac

for tool in clang clang++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install clang cmake ninja-build)" >&2; exit 1; }
done

build=build/fuzz
# -O1 with assertions kept: the usual fuzzing trade of speed against checks.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DCAMLINK_WERROR=ON -DCAMLINK_BUILD_FUZZ=ON -DCAMLINK_SANITIZE=address,undefined \
  -DCAMLINK_BUILD_TESTS=ON -DCAMLINK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target camlink_fuzz -j 2

if [ $# -eq 0 ]; then
  set -- $(cd tests/fuzz && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//')
fi

findings="$build/findings"
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
printf '%-20s %10s %9s %8s %8s %7s  %s\n' target execs exec/s cov ft corpus result
for name in "$@"; do
  bin="$build/tests/fuzz/fuzz_$name"
  [ -x "$bin" ] || { echo "no such target: $name" >&2; failed+=("$name"); continue; }
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp tests/fuzz/corpus/"$name"/* "$corpus"/; fi
  seeds=$(ls "$corpus" | wc -l)
  log="$findings/$name.log"
  rc=0
  "$bin" -max_total_time="$secs" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$corpus" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$rc" -ne 0 ]; then
    result="FAILED (exit $rc, see $log)"
    failed+=("$name")
  fi
  printf '%-20s %10s %9s %8s %8s %7s  %s\n' "$name" "${execs:--}" "${speed:--}" "${cov:--}" "${ft:--}" \
    "$seeds->$(ls "$corpus" | wc -l)" "$result"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz failures: ${failed[*]}" >&2
  exit 1
fi
