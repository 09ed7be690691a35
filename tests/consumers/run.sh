#!/usr/bin/env bash
# Builds the consumer projects the way adopters build theirs (the subdirectory
# one twice: through add_subdirectory and through FetchContent) and runs each
# against the demo server; first compiles each installed header on its own.
#
#   tests/consumers/run.sh PREFIX LIBDIR SOURCE_DIR DEMO_SERVER WORK_DIR
#
# PREFIX is an installed corvane (cmake --install ... --prefix PREFIX),
# LIBDIR its library folder relative to PREFIX (lib, lib/x86_64-linux-gnu).
# CONSUMERS names the consumers to build (default: all four, the command
# built from cmd/ against PREFIX, and the examples/ folder configured on its
# own against PREFIX, whose programs run_examples.sh runs). Each way in
# shows the public headers only: no private one is reachable.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix=$1 libdir=$2 source=$3 demo_server=$4 work=$5
jobs=${JOBS:-2}
consumers=${CONSUMERS:-find_package pkg_config subdirectory fetchcontent command examples}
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
# <corvane/corvane.h> brings every one of them in.
included=$(${CXX:-g++} -std=c++20 -M -I"$prefix/include" -x c++ - <<<'#include <corvane/corvane.h>' |
  tr ' \\' '\n\n' | sed -n "s|^$prefix/include/||p" | sort -u)
missing=$(comm -23 <(tr ' ' '\n' <<<"$headers") <(cat <<<"$included"))
[ -z "$missing" ] || { echo "FAIL: corvane.h leaves out: $missing" >&2; exit 1; }
# A private header, by the name it has in the source tree, is not there.
for h in corvane/platform/detail/json.h corvane/cmd/writer.h; do
  if echo "#include <$h>" | ${CXX:-g++} -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ - 2>/dev/null; then
    echo "FAIL: $h is installed" >&2
    exit 1
  fi
done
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
  # The build tree's include folder holds what the install does, and a
  # private header, reached for, is not found.
  local include shown
  include=$(find "$work/$dir" -maxdepth 4 -path '*/include/corvane')
  shown=$(cd "$include/.." && find corvane/ -name '*.h' | sort)
  [ "$shown" = "$headers" ] || { echo "FAIL: the build tree shows other headers than the install:" \
    "$(diff <(echo "$headers") <(echo "$shown"))" >&2; exit 1; }
  local target log
  for target in reach_platform_detail_arena_h reach_platform_detail_json_h reach_cmd_writer_h; do
    if log=$(cmake --build "$work/$dir" --target "$target" 2>&1); then
      echo "FAIL: $dir reached a private header ($target)" >&2
      exit 1
    fi
    grep -qi 'no such file' <<<"$log" || { echo "FAIL: $target failed otherwise: $log" >&2; exit 1; }
  done
}
if wanted subdirectory; then
  echo "== add_subdirectory consumer"
  from_source subdirectory
fi
if wanted fetchcontent; then
  echo "== FetchContent consumer"
  from_source fetchcontent -DCONSUMER_FETCHCONTENT=ON
fi

if wanted command; then
  echo "== the command, built from cmd/ against the install"
  # A relative path into the source tree would get past the install.
  if grep -n '^#include "\.\.' "$source"/cmd/*; then
    echo "FAIL: cmd/ includes from outside its folder (above)" >&2
    exit 1
  fi
  cmake -S "$here/command" -B "$work/command" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCORVANE_SOURCE_DIR="$source" >/dev/null
  cmake --build "$work/command" -j"$jobs" >/dev/null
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
if wanted command; then
  out=$(LD_LIBRARY_PATH="$prefix/$libdir" CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD" \
    "$work/command/corvane" --base-url "$base_url" --user admin --output json | tr -d ' \n')
  case $out in
    '[{'*'"name":"user0003"'*'}]') echo "command/corvane: 3 users as JSON" ;;
    *) echo "FAIL: command/corvane printed: $out" >&2; exit 1 ;;
  esac
fi
