#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test through CTest.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORIVENTA_BUILD_DIR:-$here/build}"
bash "$here/tools/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/oriventa/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# CI builds a fresh clone in another folder: make paths relative to the clone
# so its objects hit the cache all the same.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
jobs="$(nproc)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
