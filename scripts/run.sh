#!/usr/bin/env bash
# Sets up, builds and runs the order program. With DAPR_GRPC_PORT set, it talks to the sidecar
# on that port; otherwise it runs beside the bundled stand-in sidecar on a free port.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}

if [ -n "${DAPR_GRPC_PORT:-}" ]; then
  exec "$build/app"
fi

. scripts/standin.sh
dir=$(mktemp -d)
trap 'stop_standin; rm -rf "$dir"' EXIT
start_standin "$build/sidecar/sidecar" "$dir" || exit 1
status=0
DAPR_GRPC_PORT=$standin_port "$build/app" || status=$?
exit "$status"
