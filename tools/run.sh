#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it from its build folder
# (the working folder is the program folder).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORIVENTA_BUILD_DIR:-$here/build}"
bash "$here/tools/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/oriventa/ccache}"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "${ORIVENTA_JOBS:-$(nproc)}" --target Oriventa
cd "$build/bin"
exec ./Oriventa "$@"
