#!/usr/bin/env bash
# Checks a shared build's installed tree: the library's SONAME, that it
# shows no Boost name, and that the command uses the C++ runtime the library
# loads instead of carrying its own.
#
#   .ci/check_shared.sh PREFIX LIBDIR
set -euo pipefail
prefix=$1 libdir=$2
so="$prefix/$libdir/libcorvanev1.so.1"
[ -L "$prefix/$libdir/libcorvanev1.so" ] || { echo "FAIL: no libcorvanev1.so link" >&2; exit 1; }

soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libcorvanev1.so.1 ] || { echo "FAIL: SONAME is '$soname'" >&2; exit 1; }
echo "SONAME: $soname"

exported=$(nm -D --defined-only "$so" | c++filt)
if grep -i boost <<<"$exported"; then
  echo "FAIL: the library exports Boost names (above)" >&2
  exit 1
fi
if grep -vE ' corvanev1::|for corvanev1::|thunk to corvanev1::' <<<"$exported" | grep -v '^$'; then
  echo "FAIL: the library exports names outside corvanev1 (above)" >&2
  exit 1
fi
echo "exported: $(wc -l <<<"$exported") names, all in corvanev1"

cmd="$prefix/bin/corvane"
needed=$(readelf -d "$cmd" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
grep -qx libcorvanev1.so.1 <<<"$needed" || { echo "FAIL: corvane does not load libcorvanev1.so.1" >&2; exit 1; }
grep -qx 'libstdc++.so.6' <<<"$needed" ||
  { echo "FAIL: corvane links its own C++ runtime beside the library's" >&2; exit 1; }
if nm -C --defined-only "$cmd" | grep -q ' std::locale::classic()'; then
  echo "FAIL: corvane carries a copy of libstdc++" >&2
  exit 1
fi
echo "command: $("$cmd" --version), loads $(tr '\n' ' ' <<<"$needed")"
