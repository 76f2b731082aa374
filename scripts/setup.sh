#!/usr/bin/env bash
# The set-up steps of the scripts that build and run, sourced by them:
#
#   install_packages DIR [PACKAGE...]   installs what the build needs from Debian's packages, and
#                                       PACKAGEs and $EXTRA_PACKAGES, where missing; apt-get's and
#                                       dpkg's output goes to DIR/apt.log
#   configure_once DIR [CMAKE_ARG...]   configures DIR unless it is configured already (a build
#                                       re-runs CMake itself when a CMakeLists.txt changed)
#   build_targets DIR WHAT TIME TARGET...
#                                       builds the TARGETs, named WHAT to the reader, which take
#                                       TIME in a first build; shows CMake's line for each target
#                                       built, the rest goes to DIR/build.log
#
# Each says on stderr in one line what it starts, under the calling script's name. When a command
# fails, it shows the end of the log and the command, and ends the script with its exit status.
#
# As a command, `bash scripts/setup.sh [TARGET...]` sets up and builds TARGETs (default: all) in
# build/ (or $BUILD_DIR).

setup_name=${0##*/}
setup_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
setup_packages=(cmake make g++ pkgconf libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
                libprotobuf-dev protobuf-compiler libabsl-dev libre2-dev libc-ares-dev zlib1g-dev
                libgtest-dev libgmock-dev libbenchmark-dev)

say() { echo "$setup_name: $*" >&2; }

# fail_with_log LOG STATUS COMMAND...: COMMAND ended with STATUS; shows why and ends the script.
fail_with_log() {
  local log=$1 status=$2
  shift 2
  local cmd
  printf -v cmd '%q ' "$@"
  say "the last lines of $log:"
  # Without CMake's progress lines, which only push the errors away.
  grep -v '^\[ *[0-9]*%\] ' "$log" | tail -n 30 >&2
  say "this failed with exit status $status: ${cmd% }"
  exit "$status"
}

# run_logged LOG COMMAND...: runs COMMAND with its output added to LOG.
run_logged() {
  local log=$1 status=0
  shift
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  [ "$status" -eq 0 ] || fail_with_log "$log" "$status" "$@"
}

install_packages() {
  local dir=$1
  shift
  # shellcheck disable=SC2206  # EXTRA_PACKAGES is a list of words
  local wanted=("${setup_packages[@]}" "$@" ${EXTRA_PACKAGES:-}) p missing=() sudo=()
  local -A installed=()
  # One query for all; one that dpkg does not know is simply not listed.
  for p in $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null |
             awk '$1 == "installed" { print $2 }'); do
    installed[$p]=1
  done
  for p in "${wanted[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0

  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  mkdir -p "$dir"
  local log=$dir/apt.log
  : >"$log"
  say "installing missing Debian packages with ${sudo:+sudo }apt-get, a minute or two" \
      "(log: $log): ${missing[*]}"
  run_logged "$log" "${sudo[@]}" apt-get update -q
  # Through env: sudo would drop the variable.
  run_logged "$log" "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -q -y \
    --no-install-recommends -o DPkg::Lock::Timeout=120 "${missing[@]}"
}

configure_once() {
  local dir=$1
  shift
  [ -f "$dir/Makefile" ] && return 0
  mkdir -p "$dir"
  local log=$dir/configure.log
  : >"$log"
  say "configuring $dir/ with CMake (log: $log)"
  run_logged "$log" cmake -S "$setup_root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
}

# build_progress NOTE: passes on CMake's line for each target built, from the first step of work
# on, which NOTE comes before; a build with nothing to do shows nothing. (In bash: mawk would hold
# the lines back until its input buffer fills.)
build_progress() {
  local note=$1 line started=
  local work='^\[ *[0-9]+%\] (Building|Linking|Generating|Running) '
  local built='^\[ *[0-9]+%\] Built target '
  while IFS= read -r line; do
    if [ -z "$started" ]; then
      [[ $line =~ $work ]] || continue
      echo "$note"
      started=1
    elif [[ $line =~ $built ]]; then
      echo "  $line"
    fi
  done
}

build_targets() {
  local dir=$1 what=$2 time=$3 status=0
  shift 3
  local log=$dir/build.log cmd=(cmake --build "$dir" -j"$(nproc)" --target "$@")
  { "${cmd[@]}" 2>&1 </dev/null | tee "$log" |
      build_progress "$setup_name: building $what in $dir/; a first build takes $time (log: $log)" \
      >&2; } || status=$?
  [ "$status" -eq 0 ] || fail_with_log "$log" "$status" "${cmd[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  build=${BUILD_DIR:-build}
  cd "$setup_root"
  install_packages "$build"
  configure_once "$build"
  build_targets "$build" "${*:-every target}" "a minute or two" "${@:-all}"
fi
