#!/usr/bin/env bash
# Runs every fuzz target for a while, several at a time, and prints for each
# the executions and whether it found a failing input.
#
#   fuzz/run.sh BUILD_DIR SECONDS [PARALLEL] [WORK_DIR]
#
# BUILD_DIR was configured with -DCORVANE_FUZZ=ON. Each target starts from
# its seeds in fuzz/corpus/NAME (left unchanged); what it adds, its log and
# any failing input (crash-*, leak-*, timeout-*, oom-*) go to WORK_DIR/NAME*.
# FUZZ_TARGETS="a b" runs only those. Exits non-zero when any target found a
# failing input.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:?seconds per target}
parallel=${3:-$(nproc)}
work=${4:-$(mktemp -d)}
mkdir -p "$work"

targets=()
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]] && continue
  [ -x "$build/fuzz/$name" ] && targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz"; exit 1; }

run_one() {
  local name=$1
  mkdir -p "$work/$name"
  "$build/fuzz/$name" "$work/$name" "fuzz/corpus/$name" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -timeout=20 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/$name-" >"$work/$name.log" 2>&1
}
export -f run_one
export build seconds work
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'

status=0
printf '%-22s %12s  %s\n' target executions result
for name in "${targets[@]}"; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -1)
  found=$(ls "$work/$name"-* 2>/dev/null | head -1)
  if [ -n "$found" ]; then
    status=1
    printf '%-22s %12s  FOUND %s (log %s)\n' "$name" "${execs:-?}" "$found" "$work/$name.log"
  elif [ -z "$execs" ]; then
    status=1
    printf '%-22s %12s  FAILED (log %s)\n' "$name" "?" "$work/$name.log"
  else
    printf '%-22s %12s  ok\n' "$name" "$execs"
  fi
done
exit $status
