#!/usr/bin/env bash
# The whole test suite: builds the agent and the tests, runs them under a virtual desktop, then
# builds the unit tests again with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
scripts/build.sh
BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DVANTO_SANITIZE=ON -DVANTO_BENCH=OFF
if [ -f tests/e2e/package.json ]; then (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); fi
. scripts/xvfb.sh
vanto_xvfb_start 1280x800x24
trap vanto_xvfb_stop EXIT
export VANTO_TEST_TMP=$(mktemp -d)
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -L unit
