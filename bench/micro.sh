#!/usr/bin/env bash
# Micro-benchmarks: the capture buffer taking 32 KiB writes into 1 MiB, a
# memoryRWC writer/reader pair, and the quoting helper on text and binary.
#
#   bench/micro.sh [BENCHMARK OPTION...]
#
# Each benchmark runs 5 times and shows the median; further options go to
# every benchmark binary (e.g. --benchmark_filter=Steady).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_release capture_bench memory_rwc_bench quote_bench
run_conditions
for b in capture_bench memory_rwc_bench quote_bench; do
  echo
  "$build/bench/$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_display_aggregates_only=true "$@" 2>&1 | grep -v -e '_mean' -e '_stddev' -e '_cv'
done
