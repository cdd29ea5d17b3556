#!/usr/bin/env bash
# Every figure in turn (about ten minutes). Arguments go to no script.
set -uo pipefail
dir="$(dirname "$0")"
status=0
for figure in footprint idle latency startup memory relay sweep threads uplink; do
  echo "=== $figure"
  "$dir/$figure.sh" || status=1
done
exit $status
