#!/usr/bin/env bash
# Sets up, builds and runs every test. SANITIZE=1 builds into build-sanitize/ with
# AddressSanitizer and UndefinedBehaviorSanitizer instead, and with gRPC linked shared, so that
# between the two builds both ways of linking it are built and tested.
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-build-sanitize}
  args+=(-DSANITIZE=ON -DSTATIC_GRPC=OFF)
fi
build=${BUILD_DIR:-build}
bash scripts/setup.sh "${args[@]}"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 120
