#!/usr/bin/env bash
# Decoding benchmark of the user list: builds decode_bench (Release, -O2),
# makes the 100,000-user list with decode_gen.py, runs decode_bench on it and
# Python's json.loads (gc disabled) on the same bytes as the peer.
#
#   bench/decode_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to a directory under ${TMPDIR:-/tmp}. DECODE_BENCH, if
# set, names an already built decode_bench to run instead of building one.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-${TMPDIR:-/tmp}/corvane-decode-bench}"
data="$build/users.json"
mkdir -p "$build"

bin="${DECODE_BENCH:-}"
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" --target corvane_decode_bench -j"$(nproc)" >/dev/null
  bin="$build/bench/decode_bench"
fi
[ -f "$data" ] || python3 "$here/decode_gen.py" "$data" 100000

# Both peers run on the same few CPUs (the decoder's helper threads need
# some; Python uses one), so that neither competes with the rest of a shared
# machine more than the other.
pin=()
if command -v taskset >/dev/null 2>&1; then
  cpus=$(nproc)
  if [ "$cpus" -ge 6 ]; then pin=(taskset -c 1-5); elif [ "$cpus" -gt 1 ]; then pin=(taskset -c 1-$((cpus - 1))); fi
fi

# Three rounds, the two peers taking turns, so that both see the same phases
# of a shared machine; each peer's best round counts.
python_peer() {
  "${pin[@]}" python3 - "$data" <<'PY'
import gc, json, sys, time
data = open(sys.argv[1], "rb").read()
gc.disable()
times = []
for _ in range(5):
    t = time.perf_counter()
    v = json.loads(data)
    times.append(time.perf_counter() - t)
    del v
print("python_mb_s=%.0f" % (len(data) / 1e6 / min(times)))
PY
}

best_cpp="" decode=0 python=0
for round in 1 2 3; do
  cpp="$("${pin[@]}" "$bin" "$data")"
  d="$(sed -n 's/^decode_mb_s=//p' <<<"$cpp")"
  if [ "$d" -gt "$decode" ]; then decode=$d best_cpp=$cpp; fi
  p="$(python_peer | sed -n 's/^python_mb_s=//p')"
  if [ "$p" -gt "$python" ]; then python=$p; fi
  echo "round $round: corvane decode_mb_s=$d, python_mb_s=$p"
done

echo "== corvane (best round): decode into Values, render with %v"
echo "$best_cpp"
echo "== python3 json.loads, gc disabled (best of 5 per round, best round)"
echo "python_mb_s=$python"

echo "== targets: decode >= 600 MB/s, render >= 1000 MB/s, peak heap during decode <= 2x body"
awk -v d="$decode" -v p="$python" 'BEGIN { printf "decode_vs_python=%.1fx\n", d / p }'
