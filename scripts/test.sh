#!/usr/bin/env bash
# Sets up, builds and runs every test. SANITIZE=1 builds into build-sanitize/ with
# AddressSanitizer and UndefinedBehaviorSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-build-sanitize}
  args+=(-DSANITIZE=ON)
fi
build=${BUILD_DIR:-build}
bash scripts/setup.sh "${args[@]}"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 120
