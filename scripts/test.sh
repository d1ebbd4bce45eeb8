#!/usr/bin/env bash
# The whole test suite: builds the agent and the tests, runs them under a virtual desktop, then
# builds the unit tests again with AddressSanitizer and UndefinedBehaviorSanitizer and runs them,
# then runs the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
scripts/build.sh
BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DVANTO_SANITIZE=ON -DVANTO_BENCH=OFF
if [ -f tests/e2e/package.json ]; then (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); fi
. scripts/xvfb.sh
vanto_xvfb_start 1280x800x24
# The accessibility bus (and a session D-Bus) for the tests that read real windows' controls.
. scripts/atspi.sh
vanto_atspi_start
export VANTO_TEST_TMP=$(mktemp -d)
# A sound server of the tests' own with a silent output, so that the volume tool meets real pactl.
pulse_dir="$VANTO_TEST_TMP/pulse"
mkdir -p "$pulse_dir" && chmod 700 "$pulse_dir"
if command -v pulseaudio >/dev/null &&
   XDG_RUNTIME_DIR="$pulse_dir" pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes \
     --load="module-null-sink sink_name=vanto_pruebas" --load=module-native-protocol-unix >/dev/null 2>&1; then
  export PULSE_SERVER="unix:$pulse_dir/pulse/native"
fi
stop_all() {
  vanto_xvfb_stop
  vanto_atspi_stop
  [ -f "$pulse_dir/pulse/pid" ] && kill "$(cat "$pulse_dir/pulse/pid")" 2>/dev/null || true
}
trap stop_all EXIT
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -L unit
echo "== fuzzers (clang, libFuzzer, bounded time)"
scripts/fuzz.sh
