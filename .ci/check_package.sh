#!/usr/bin/env bash
# Makes the Debian packages from a build folder (cpack -G DEB), checks their
# contents and fields, runs lintian on both (any error fails), and runs the
# packaged command.
#
#   .ci/check_package.sh BUILD_DIR
#
# A folder configured without the `package` preset (another prefix, another
# build type) must give packages that install under /usr all the same.
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -f "$build"/corvane_*.deb "$build"/libcorvane-dev_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
command_deb=$(ls "$build"/corvane_*.deb)
dev_deb=$(ls "$build"/libcorvane-dev_*.deb)

# listing DEB: the files of a package, as absolute paths.
listing() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$'; }
# expect DEB PATH...: the package holds each path.
expect() {
  local deb=$1 files
  shift
  files=$(listing "$deb")
  for path in "$@"; do
    grep -qx "$path" <<<"$files" || fail "$(basename "$deb") lacks $path"
  done
}
# only DEB REGEX: the package holds nothing else.
only() {
  if listing "$1" | grep -vE "$2"; then
    fail "unexpected files in $(basename "$1") (above)"
  fi
}

for deb in "$command_deb" "$dev_deb"; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Section Maintainer Depends Recommends
  listing "$deb"
done

# The command: itself, its manual page (compressed), its completions, its
# documentation; it depends on run-time libraries only.
expect "$command_deb" /usr/bin/corvane /usr/share/man/man1/corvane.1.gz \
  /usr/share/bash-completion/completions/corvane /usr/share/zsh/vendor-completions/_corvane \
  /usr/share/fish/vendor_completions.d/corvane.fish \
  /usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.Debian.gz
only "$command_deb" '^/usr/(bin/corvane|share/(man/man1|bash-completion|zsh|fish|doc/corvane)/)'
depends=$(dpkg-deb -f "$command_deb" Depends)
grep -q 'libcurl4' <<<"$depends" || fail "corvane does not depend on libcurl4: $depends"
grep -q 'libutf8proc2' <<<"$depends" || fail "corvane does not depend on libutf8proc2: $depends"
if grep -E -- '-dev\b' <<<"$depends"; then fail "corvane depends on development packages"; fi
grep -qx bash-completion <<<"$(dpkg-deb -f "$command_deb" Recommends)" ||
  fail "corvane does not recommend bash-completion"

# The development files: headers, the static library, the CMake and
# pkg-config files.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
dev_files=$(listing "$dev_deb")
lib=/usr/lib
grep -q "^/usr/lib/$multiarch/" <<<"$dev_files" && lib=/usr/lib/$multiarch
expect "$dev_deb" /usr/include/corvane/corvane.h /usr/include/corvane/platform/export.h \
  "$lib/libcorvanev1.a" "$lib/cmake/corvane/corvaneConfig.cmake" \
  "$lib/cmake/corvane/corvaneConfigVersion.cmake" "$lib/cmake/corvane/corvaneTargets.cmake" \
  "$lib/pkgconfig/corvane.pc" /usr/share/doc/libcorvane-dev/copyright \
  /usr/share/doc/libcorvane-dev/changelog.Debian.gz
only "$dev_deb" '^/usr/(include/corvane/|lib/|share/doc/libcorvane-dev/)'
if listing "$dev_deb" | grep -E 'demo-server|_test|fixture'; then
  fail "test programs in the package (above)"
fi

# lintian: every finding is shown; an error fails.
echo "== lintian"
status=0
findings=$(lintian --fail-on error "$command_deb" "$dev_deb" 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$findings" || true
[ "$status" -eq 0 ] || fail "lintian found errors (above)"

# The packaged command runs from the unpacked tree.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$command_deb" "$root"
version=$("$root/usr/bin/corvane" --version)
echo "packaged command: $version"
grep -q "1\.0\.0" <<<"$version" || fail "corvane --version printed: $version"
status=0
"$root/usr/bin/corvane" --no-such-flag >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a usage error exited with $status, not 2"
