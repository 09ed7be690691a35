#!/usr/bin/env bash
# Makes the Debian package from a build configured with the `package`
# preset, checks its contents, and runs the packaged command.
#
#   .ci/check_package.sh BUILD_DIR
set -euo pipefail
build=$1

(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/corvane_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends

listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
echo "$listing" | grep -v '/$'
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
lib=/usr/lib/$multiarch
expected=(
  /usr/bin/corvane
  /usr/include/corvane/corvane.h
  /usr/include/corvane/platform/export.h
  "$lib/libcorvanev1.a"
  "$lib/cmake/corvane/corvaneConfig.cmake"
  "$lib/cmake/corvane/corvaneConfigVersion.cmake"
  "$lib/cmake/corvane/corvaneTargets.cmake"
  "$lib/pkgconfig/corvane.pc"
  /usr/share/man/man1/corvane.1
  /usr/share/bash-completion/completions/corvane
  /usr/share/doc/corvane/LICENSE
)
for path in "${expected[@]}"; do
  grep -qx "$path" <<<"$listing" || { echo "FAIL: the package lacks $path" >&2; exit 1; }
done
# Nothing but the library, the command and their files: no tests, no test
# server, nothing outside /usr.
if grep -vE '^/usr/(bin/corvane|include/corvane/|lib/|share/(man|doc|bash-completion)/)|^/usr/?$|^/$|^/usr/(include|share|bin)/$' \
  <<<"$listing"; then
  echo "FAIL: unexpected files in the package (above)" >&2
  exit 1
fi
if grep -E 'demo-server|_test|fixture' <<<"$listing"; then
  echo "FAIL: test programs in the package (above)" >&2
  exit 1
fi

# The packaged command runs from the unpacked tree.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
version=$("$root/usr/bin/corvane" --version)
echo "packaged command: $version"
grep -q "1\.0\.0" <<<"$version" || { echo "FAIL: corvane --version printed: $version" >&2; exit 1; }
status=0
"$root/usr/bin/corvane" --no-such-flag >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "FAIL: a usage error exited with $status, not 2" >&2; exit 1; }
