#!/usr/bin/env bash
# Builds the agent (and the unit tests and benchmarks) into build/. BUILD_DIR and extra cmake
# arguments may be given: scripts/build.sh -DVANTO_SANITIZE=ON with BUILD_DIR=build-asan.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
ninja -C "$dir"
