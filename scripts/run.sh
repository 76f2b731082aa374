#!/usr/bin/env bash
# Sets up, builds and runs the order program. With DAPR_GRPC_PORT set, it talks to the sidecar
# on that port; otherwise it runs beside the bundled stand-in sidecar on a free port.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
. scripts/setup.sh
install_packages "$build"
configure_once "$build"

if [ -n "${DAPR_GRPC_PORT:-}" ]; then
  build_targets "$build" app "about 10 s" app
  exec "$build/app"
fi

build_targets "$build" "app and the stand-in sidecar" "10 to 20 s" app_and_sidecar
. scripts/standin.sh
dir=$(mktemp -d)
trap 'stop_standin; rm -rf "$dir"' EXIT
start_standin "$build/sidecar/sidecar" "$dir" || exit 1
say "the stand-in sidecar listens on 127.0.0.1:$standin_port"
status=0
DAPR_GRPC_PORT=$standin_port "$build/app" || status=$?
exit "$status"
