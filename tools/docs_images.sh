#!/usr/bin/env bash
# Renders the README's screenshots again: builds the program and the
# acceptance suite, runs the journeys on a private X server and keeps the
# chosen steps' screenshots, cut to the main window, in docs/images/.
# Look at them before committing them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORIVENTA_BUILD_DIR:-$here/build}"
bash "$here/tools/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/oriventa/ccache}"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "${ORIVENTA_JOBS:-$(nproc)}" --target Oriventa acceptance_tests
mkdir -p "$here/docs/images"
ORIVENTA_DOCS_IMAGES="$here/docs/images" ctest --test-dir "$build" -R '^acceptance_tests$' --output-on-failure
ls -l "$here/docs/images"
