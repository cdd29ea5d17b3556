#!/usr/bin/env bash
# Prints the latency figure next to its comparison (see bench/README.md).
source "$(dirname "$0")/lib.sh"
bench_need socat socat
bench_build system_bench camlink-bench
exec "$BENCH_PROGRAM" latency "$@"
