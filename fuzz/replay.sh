#!/usr/bin/env bash
# Runs every fuzz target once on each of its seeds (fuzz/corpus/NAME/, whole,
# whatever their size) and on each reproducer kept for it beside the
# checkout (REPRODUCERS/X/ belongs to the target fuzz_X), so that a fault
# found once fails here if it comes back. Prints, for each target, how many
# inputs it replayed and whether all passed.
#
#   fuzz/replay.sh BUILD_DIR [REPRODUCERS] [WORK_DIR]
#
# BUILD_DIR was configured with -DCORVANE_FUZZ=ON. REPRODUCERS defaults to
# ../shared/reproducers beside the checkout, and is skipped with a note when
# it is missing; it is only read. A failing input's log goes to WORK_DIR.
# Exits non-zero when an input fails, or when a corpus has no target.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
reproducers=${2:-../shared/reproducers}
work=${3:-$(mktemp -d)}
mkdir -p "$work"
status=0

# replay NAME WHAT FILE...: runs target NAME once on each FILE.
replay() {
  local name=$1 what=$2
  shift 2
  local log="$work/$name-$what.log"
  if "$build/fuzz/$name" -runs=1 -rss_limit_mb=2048 -timeout=20 \
      -artifact_prefix="$work/$name-$what-" "$@" >"$log" 2>&1; then
    printf '%-22s %-12s %5d inputs  ok\n' "$name" "$what" $#
  else
    status=1
    printf '%-22s %-12s %5d inputs  FAILED (log %s)\n' "$name" "$what" $# "$log"
  fi
}

for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  if [ ! -x "$build/fuzz/$name" ]; then
    status=1
    echo "$name: seeds in $seeds, but no target $build/fuzz/$name"
    continue
  fi
  files=("$seeds"*)
  [ -e "${files[0]}" ] && replay "$name" seeds "${files[@]}"
done

if [ ! -d "$reproducers" ]; then
  echo "no reproducers at $reproducers: skipped"
  exit $status
fi
for dir in "$reproducers"/*/; do
  name=fuzz_$(basename "$dir")
  files=("$dir"*)
  [ -e "${files[0]}" ] || continue
  if [ -x "$build/fuzz/$name" ]; then
    replay "$name" reproducers "${files[@]}"
  else
    echo "$(basename "$dir")/: no fuzz target $name, not replayed"
  fi
done
exit $status
