# Sourced by the scripts that run the program beside the bundled stand-in sidecar.
#
#   start_standin SIDECAR DIR   starts it on a free port, its output in DIR; sets standin_pid and
#                               standin_port, or says why it did not start and returns 1
#   stop_standin                stops it, if it runs
standin_pid=
standin_port=

start_standin() {
  "$1" --port 0 >"$2/sidecar.out" 2>"$2/sidecar.err" &
  standin_pid=$!
  for _ in $(seq 250); do  # at most 5 s
    standin_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$2/sidecar.out")
    [ -n "$standin_port" ] && return 0
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "${0##*/}: the stand-in sidecar did not start" >&2
  cat "$2/sidecar.err" >&2
  return 1
}

stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=
  fi
}
