#!/usr/bin/env bash
# Builds the consumer projects the way adopters build theirs (the subdirectory
# one twice: through add_subdirectory and through FetchContent) and runs each
# against the demo server; first compiles each installed header on its own.
#
#   tests/consumers/run.sh PREFIX LIBDIR SOURCE_DIR DEMO_SERVER WORK_DIR
#
# PREFIX is an installed corvane (cmake --install ... --prefix PREFIX),
# LIBDIR its library folder relative to PREFIX (lib, lib/x86_64-linux-gnu).
# CONSUMERS names the consumers to build (default: all four, and the
# examples/ folder configured on its own against PREFIX, whose programs
# run_examples.sh runs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix=$1 libdir=$2 source=$3 demo_server=$4 work=$5
jobs=${JOBS:-2}
consumers=${CONSUMERS:-find_package pkg_config subdirectory fetchcontent examples}
mkdir -p "$work"
wanted() { [[ " $consumers " == *" $1 "* ]]; }

echo "== each installed header compiles on its own"
headers=$(cd "$prefix/include" && find corvane -name '*.h' | sort)
[ -n "$headers" ] || { echo "no headers under $prefix/include/corvane" >&2; exit 1; }
for h in $headers; do
  echo "#include <$h>" | ${CXX:-g++} -std=c++20 -Wall -Wextra -Wpedantic -Werror \
    -fsyntax-only -I"$prefix/include" -x c++ - || { echo "FAIL: $h" >&2; exit 1; }
done
echo "$(wc -w <<<"$headers") headers"
# No Boost (nor any other dependency's header) reaches a consumer.
if grep -rn '#include <\(boost\|curl\)/' "$prefix/include/corvane"; then
  echo "FAIL: installed headers include a dependency's headers (above)" >&2
  exit 1
fi

apps=()
if wanted find_package; then
  echo "== find_package consumer"
  cmake -S "$here/find_package" -B "$work/find_package" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/find_package" -j"$jobs" >/dev/null
  apps+=(find_package/consumer)
fi
if wanted pkg_config; then
  echo "== pkg-config consumer"
  mkdir -p "$work/pkg_config"
  make -s -C "$work/pkg_config" -f "$here/pkg_config/Makefile" \
    PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  apps+=(pkg_config/consumer)
fi
# The subdirectory project built into $work/$1 with corvane's source tree,
# taken in the way its further arguments choose.
from_source() {
  local dir=$1
  shift
  cmake -S "$here/subdirectory" -B "$work/$dir" -DCORVANE_SOURCE_DIR="$source" "$@" >/dev/null
  cmake --build "$work/$dir" -j"$jobs" >/dev/null
  apps+=("$dir/value_test")
}
if wanted subdirectory; then
  echo "== add_subdirectory consumer"
  from_source subdirectory
fi
if wanted fetchcontent; then
  echo "== FetchContent consumer"
  from_source fetchcontent -DCONSUMER_FETCHCONTENT=ON
fi

if wanted examples; then
  echo "== the examples, configured on their own against the install"
  cmake -S "$source/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/examples" -j"$jobs" >/dev/null
  LD_LIBRARY_PATH="$prefix/$libdir" bash "$source/examples/run_examples.sh" "$demo_server" \
    "$work/examples"
fi

echo "== each consumer lists the demo server's users"
. "$here/../../scripts/demo-server.sh"
start_demo_server "$demo_server" --user admin --users 3
for app in "${apps[@]}"; do
  out=$(LD_LIBRARY_PATH="$prefix/$libdir" CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD" \
    "$work/$app" "$base_url" admin)
  [ "$out" = "users: 3 first: user0001" ] || { echo "FAIL: $app printed: $out" >&2; exit 1; }
  echo "$app: $out"
done
