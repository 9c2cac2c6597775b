#!/usr/bin/env bash
# Every benchmark answers --help at once with its usage, and a folder argument
# that names no folder is refused at once with status 2.
set -u
bin="$1"
status=0
# The programs with a window make Qt's runtime folder: one of our own, removed.
XDG_RUNTIME_DIR="$(mktemp -d "${TMPDIR:-/tmp}/oriventa-bench-runtime-XXXXXX")"
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
# Every benchmark that was built, so a new one cannot be left out.
count=0
for path in "$bin"/*_bench; do
  [ -x "$path" ] || continue
  count=$((count + 1))
  b="$(basename "$path")"
  out="$(QT_QPA_PLATFORM=offscreen timeout 30 "$path" --help 2>&1)"
  rc=$?
  if [ "$rc" -ne 0 ] || ! grep -q '^usage: ' <<<"$out"; then
    echo "$b --help: status $rc: $out"
    status=1
  fi
done
[ "$count" -ge 13 ] || { echo "only $count benchmarks found in $bin"; status=1; }
missing="$(mktemp -u "${TMPDIR:-/tmp}/oriventa-bench-missing-XXXXXX")"
refused() {
  out="$(QT_QPA_PLATFORM=offscreen timeout 30 "$@" 2>&1)"
  rc=$?
  if [ "$rc" -ne 2 ] || ! grep -q 'is not a folder' <<<"$out"; then
    echo "$*: status $rc: $out"
    status=1
  fi
}
refused "$bin/scan_bench" "$missing"
refused "$bin/scan_bench" --generate 2 --data "$missing"
refused "$bin/db_bench" --dir "$missing"
refused "$bin/ocr_bench" --cases "$missing"
refused "$bin/pipeline_bench" --picture-model x --face-model y --fixtures "$missing"
refused "$bin/index_write_bench" --dir "$missing"
refused "$bin/search_bench" --model "$bin/Oriventa" --dir "$missing"
refused "$bin/grid_bench" "$missing"
refused "$bin/viewer_bench" --dir "$missing"
refused "$bin/relocation_bench" --dir "$missing"
[ ! -e "$missing" ] || { echo "a missing folder was created: $missing"; rm -rf "$missing"; status=1; }
exit $status
