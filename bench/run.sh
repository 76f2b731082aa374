#!/usr/bin/env bash
# Whole runs of the program against the stand-in sidecar, beside /bin/true.
#
#   bench/run.sh [APP...]          (default APP: $BUILD_DIR/app)
#
# Sets up $BUILD_DIR (default: build) and builds app and the sidecar there as scripts/run.sh
# does, starts the sidecar once on a free port, then runs hyperfine (wall time) and
# bench/measure.py (CPU time from wait4, peak RSS from GNU time) over each APP and /bin/true, and
# prints medians and ratios to /bin/true.
# Several APPs compare builds, e.g. bench/run.sh build-shared/app build/app.
#
# Needs python3; hyperfine and GNU time are installed with the build's packages.
# RUNS (default 30) and WARMUP (default 5) set the counts.
# It prints figures only and never fails on timing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-30}
warmup=${WARMUP:-5}
apps=("$@")
[[ ${#apps[@]} -gt 0 ]] || apps=("$build/app")

. "$root/scripts/setup.sh"
install_packages "$build" hyperfine time
configure_once "$build"
build_targets "$build" "app and the stand-in sidecar" "10 to 20 s" app_and_sidecar
for tool in python3 hyperfine; do
  command -v "$tool" >/dev/null || { say "$tool is missing"; exit 2; }
done

. "$root/scripts/standin.sh"
work=$(mktemp -d)
trap 'stop_standin; rm -rf "$work"' EXIT

# CPU time of the sidecar so far, summed over its threads (a thread may end while being read).
sidecar_cpu_ns() {
  { cat /proc/"$standin_pid"/task/*/schedstat 2>/dev/null || true; } |
    awk '{ s += $1 } END { printf "%.0f", s }'
}

start_standin "$build/sidecar/sidecar" "$work" || exit 2
port=$standin_port
export DAPR_GRPC_PORT=$port

# A run that does not do its work is no figure: check each app once first.
for app in "${apps[@]}"; do
  if ! "$app" >"$work/out" 2>"$work/err" || [[ $(grep -c '^Getting Order: ' "$work/out") -ne 10 ]]
  then
    say "$app did not complete a run against the sidecar"
    cat "$work/err" >&2
    exit 2
  fi
done

echo "sidecar: $build/sidecar/sidecar on 127.0.0.1:$port"
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$work/hyperfine.json" \
  "${apps[@]}" /bin/true >"$work/hyperfine.txt"
grep -E '^(Benchmark|  Time|  Range)' "$work/hyperfine.txt" || true
echo
before=$(sidecar_cpu_ns)
python3 "$root/bench/measure.py" --runs "$runs" --warmup "$warmup" \
  --hyperfine-json "$work/hyperfine.json" "${apps[@]}" /bin/true
after=$(sidecar_cpu_ns)
# measure.py runs each app once bare and once under GNU time a round.
per_round=1
[[ -x /usr/bin/time ]] && per_round=2
app_runs=$(((runs + warmup) * per_round * ${#apps[@]}))
awk -v a="$after" -v b="$before" -v n="$app_runs" \
  'BEGIN { printf "sidecar CPU per app run: %.2f ms (%d runs)\n", (a - b) / n / 1e6, n }'
