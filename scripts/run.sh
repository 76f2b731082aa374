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

dir=$(mktemp -d)
"$build/sidecar/sidecar" --port 0 >"$dir/port" &
sidecar=$!
trap 'kill "$sidecar" 2>/dev/null; wait "$sidecar" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  grep -q '^listening on' "$dir/port" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$dir/port")
[ -n "$port" ] || { echo "the stand-in sidecar did not start" >&2; exit 1; }
status=0
DAPR_GRPC_PORT=$port "$build/app" || status=$?
exit "$status"
