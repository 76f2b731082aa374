#!/usr/bin/env bash
# Sets up, builds and runs every test. SANITIZE=1 builds into build-sanitize/ with
# AddressSanitizer and UndefinedBehaviorSanitizer instead, and with gRPC linked shared, so that
# between the two builds both ways of linking it are built and tested.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
args=()
time="about half a minute"
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD_DIR:-build-sanitize}
  args+=(-DSANITIZE=ON -DSTATIC_GRPC=OFF)
  time="a minute or two"
fi
. scripts/setup.sh
install_packages "$build"
configure_once "$build" "${args[@]}"
build_targets "$build" "the tests and the programs they run" "$time" test_programs
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 120
