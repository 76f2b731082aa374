#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (skipped when all are there already)
# and builds into build/ (or $BUILD_DIR). Extra arguments go to CMake's configure step;
# EXTRA_PACKAGES names more packages to install.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ pkgconf libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev
          protobuf-compiler libabsl-dev libre2-dev libc-ares-dev zlib1g-dev libgtest-dev libgmock-dev
          libbenchmark-dev ${EXTRA_PACKAGES:-})
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi

build=${BUILD_DIR:-build}
mkdir -p "$build"
# Quiet unless something fails.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 ||
  { cat "$build/build.log" >&2; exit 1; }
