#!/usr/bin/env bash
# Runs a local fuzzing campaign: tools/fuzz.sh [TARGET|all] [SECONDS] [JOBS]
# (default: every target, 300 seconds each, one target at a time). The
# targets are the folders of tests/fuzz that hold a fuzz_<name>.cpp, so a new
# one is never left out; tools/fuzz.sh --list prints them. The build uses
# ORIVENTA_JOBS jobs (default: every core).
# New interesting inputs stay in build-fuzz/corpus/<target>; inputs that crash
# are written into tests/fuzz/<target>/corpus/ so the replay in
# tools/test.sh keeps them once they are fixed (commit them with the fix).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-all}"
seconds="${2:-300}"
parallel="${3:-1}"
build="$here/build-fuzz"
targets=()
for source in "$here"/tests/fuzz/*/fuzz_*.cpp; do
  name="$(basename "$(dirname "$source")")"
  [ "$source" = "$here/tests/fuzz/$name/fuzz_$name.cpp" ] && targets+=("$name")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets under $here/tests/fuzz" >&2
  exit 2
fi
if [ "$target" = --list ]; then
  echo "${targets[*]}"
  exit 0
fi
if [ "$target" != all ]; then
  if [ ! -f "$here/tests/fuzz/$target/fuzz_$target.cpp" ]; then
    echo "no fuzz target $target (targets: ${targets[*]})" >&2
    exit 2
  fi
  targets=("$target")
fi

export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/oriventa/ccache}"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DORIVENTA_FUZZ=ON >/dev/null
cmake --build "$build" -j "${ORIVENTA_JOBS:-$(nproc)}" --target fuzz_targets

supp="$here/tools/sanitizers"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export ORIVENTA_SOURCE_DIR="$here" QT_QPA_PLATFORM=offscreen

status=0
for t in "${targets[@]}"; do
  seeds="$here/tests/fuzz/$t/corpus"
  work="$build/corpus/$t"
  mkdir -p "$work"
  echo "== fuzz_$t for ${seconds}s"
  # The scratch folder of each run is private (see fuzz_support.h); the
  # working corpus comes first so new inputs land there, not in the seeds.
  extra=()
  if [ "$parallel" -gt 1 ]; then
    extra=(-fork="$parallel")
  fi
  "$build/fuzz/fuzz_$t" "$work" "$seeds" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=4096 -max_len=65536 "${extra[@]}" \
    -artifact_prefix="$seeds/" -print_final_stats=1 || status=$?
done
exit "$status"
