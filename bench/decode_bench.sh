#!/usr/bin/env bash
# Decoding benchmark of a user list: builds decode_bench (Release, -O2),
# makes the 100,000-user list with decode_gen.py (or takes FILE, any page of
# users), and runs decode_bench on it in interleaved rounds next to Python's
# json.loads (gc disabled) on the same bytes, and next to a baseline
# decode_bench when BASE_DECODE_BENCH names one. Each figure is the median
# of the rounds.
#
#   bench/decode_bench.sh [BUILD_DIR] [FILE] [ROUNDS]
#
# BUILD_DIR defaults to a directory under ${TMPDIR:-/tmp}. DECODE_BENCH, if
# set, names an already built decode_bench to run instead of building one.
# A baseline that decodes on helper threads also prints its one-thread
# figure (decode_one_thread_mb_s); the ratio to it is printed too.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-${TMPDIR:-/tmp}/corvane-decode-bench}"
data="${2:-$build/users.json}"
rounds="${3:-5}"
mkdir -p "$build"

bin="${DECODE_BENCH:-}"
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" --target corvane_decode_bench -j"$(nproc)" >/dev/null
  bin="$build/bench/decode_bench"
fi
base="${BASE_DECODE_BENCH:-}"
[ -f "$data" ] || python3 "$here/decode_gen.py" "$data" 100000

# PIN="taskset -c 3", say, runs every peer so.
read -r -a pin <<<"${PIN:-}"

python_peer() {
  ${pin[@]+"${pin[@]}"} python3 - "$data" <<'PY'
import gc, json, statistics, sys, time
data = open(sys.argv[1], "rb").read()
gc.disable()
times = []
for _ in range(5):
    t = time.perf_counter()
    v = json.loads(data)
    times.append(time.perf_counter() - t)
    del v
print("python_mb_s=%.0f" % (len(data) / 1e6 / statistics.median(times)))
PY
}

# The rounds take turns, so that every peer sees the same phases of a
# shared machine; each round's lines go to a file of their own.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for round in $(seq "$rounds"); do
  ${pin[@]+"${pin[@]}"} "$bin" "$data" 2 >"$work/ours.$round"
  python_peer >"$work/python.$round"
  [ -z "$base" ] || ${pin[@]+"${pin[@]}"} "$base" "$data" 2 >"$work/base.$round"
  echo "round $round: $(grep '^decode_mb_s' "$work/ours.$round")" \
    "$(cat "$work/python.$round")" \
    "${base:+base $(grep '^decode_mb_s' "$work/base.$round")}"
done

# The median over the rounds of every key=value line of one peer.
medians() {
  python3 - "$work/$1".* <<'PY'
import statistics, sys
values = {}
for path in sys.argv[1:]:
    for line in open(path):
        key, _, value = line.strip().partition("=")
        values.setdefault(key, []).append(float(value))
for key, seen in values.items():
    print("%s=%g" % (key, statistics.median(seen)))
PY
}
value() { sed -n "s/^$2=//p" <<<"$1"; }

ours="$(medians ours)"
python="$(medians python)"
echo "== corvane: decode into Values, render with %v (median of $rounds rounds)"
echo "$ours"
echo "== python3 json.loads, gc disabled (median of 5 per round, median round)"
echo "$python"
echo "== targets: peak heap during decode <= 2.1x body"
awk -v d="$(value "$ours" decode_mb_s)" -v p="$(value "$python" python_mb_s)" \
  'BEGIN { printf "decode_vs_python=%.2fx\n", d / p }'
if [ -n "$base" ]; then
  theirs="$(medians base)"
  echo "== baseline $base (median of $rounds rounds)"
  echo "$theirs"
  for key in decode_mb_s render_mb_s render_sink_mb_s peak_heap_x; do
    awk -v a="$(value "$ours" $key)" -v b="$(value "$theirs" $key)" -v k=$key \
      'BEGIN { if (b > 0) printf "%s_vs_base=%.3f\n", k, a / b }'
  done
  one="$(value "$theirs" decode_one_thread_mb_s)"
  [ -z "$one" ] || awk -v a="$(value "$ours" decode_mb_s)" -v b="$one" \
    'BEGIN { printf "decode_vs_base_one_thread=%.3f\n", a / b }'
fi
