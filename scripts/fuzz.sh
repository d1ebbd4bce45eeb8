#!/usr/bin/env bash
# Builds the fuzzers with clang into build-fuzz/ and runs each one for a bounded time from its
# seeds (tests/fuzz/semillas), side by side. A finding fails the run; its input is kept in
# build-fuzz/hallazgos/ to become a unit-test case. FUZZ_SECONDS sets each fuzzer's time.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-100}
CC=clang CXX=clang++ BUILD_DIR=build-fuzz scripts/build.sh -DVANTO_FUZZ=ON -DVANTO_TESTS=OFF -DVANTO_BENCH=OFF
found=build-fuzz/hallazgos
mkdir -p "$found"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=(http rpc config json relevo)
pids=()
for f in "${names[@]}"; do
  mkdir -p "$work/$f"
  cp tests/fuzz/semillas/$f/* "$work/$f/"
  # A small quarantine: the default one holds freed memory until the fuzzer's own limit trips.
  ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1 \
    build-fuzz/fuzz/${f}_fuzz -max_total_time="$secs" -max_len=65536 -timeout=30 -rss_limit_mb=3072 \
    -artifact_prefix="$found/$f-" -print_final_stats=1 "$work/$f" >"$work/$f.log" 2>&1 &
  pids+=($!)
done
fail=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -E '^stat::number_of_executed_units' "$work/${names[$i]}.log" | awk '{print $2}') runs, nothing found"
  else
    echo "fuzz ${names[$i]}: FOUND (input kept in $found)"
    tail -60 "$work/${names[$i]}.log"
    fail=1
  fi
done
exit $fail
