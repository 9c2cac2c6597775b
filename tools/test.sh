#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test through CTest,
# then replays the fuzz corpora in a clang build with the sanitizers.
#
#   bash tools/test.sh              normal build (build/) + corpus replays (build-fuzz/)
#   SANITIZE=1 bash tools/test.sh   the suite under AddressSanitizer + UBSan (build-asan/)
#   TSAN=1 bash tools/test.sh       the suite under ThreadSanitizer (build-tsan/)
#   FUZZ_REPLAY=0 bash tools/test.sh   skip the corpus replays
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/tools/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/oriventa/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
# CI builds a fresh clone in another folder: make paths relative to the clone
# so its objects hit the cache all the same.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
jobs="${ORIVENTA_JOBS:-$(nproc)}"
build_type="${BUILD_TYPE:-RelWithDebInfo}"

run_suite() { # <build folder> <cmake options...>
  local build="$1"; shift
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

if [ "${SANITIZE:-0}" = 1 ]; then
  run_suite "${ORIVENTA_BUILD_DIR:-$here/build-asan}" -DORIVENTA_SANITIZE=ON -DORIVENTA_BUILD_BENCH=OFF
  exit
fi
if [ "${TSAN:-0}" = 1 ]; then
  run_suite "${ORIVENTA_BUILD_DIR:-$here/build-tsan}" -DORIVENTA_TSAN=ON -DORIVENTA_BUILD_BENCH=OFF
  exit
fi

run_suite "${ORIVENTA_BUILD_DIR:-$here/build}"

if [ "${FUZZ_REPLAY:-1}" = 1 ]; then
  # Every committed fuzz input runs once under ASan/UBSan, so past findings
  # stay fixed.
  fuzz_build="$here/build-fuzz"
  cmake -S "$here" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DORIVENTA_FUZZ=ON >/dev/null
  cmake --build "$fuzz_build" -j "$jobs" --target fuzz_targets
  (cd "$fuzz_build" && ctest --output-on-failure -j "$jobs" -L fuzz --timeout 900)
fi
