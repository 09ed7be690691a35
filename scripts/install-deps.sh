#!/usr/bin/env bash
# Installs the Debian packages that building, testing, checking and packaging
# need, and nothing else. Idempotent: installs only what is missing, in one
# line of output; apt's own output goes to a log, named when it fails. Uses
# sudo only when not root.
set -euo pipefail

packages=(
  build-essential       # g++, make, dpkg-dev (cpack's dependency scan)
  cmake
  file                  # cpack -G DEB tells binaries apart with it
  pkg-config            # the pkg-config consumer check
  clang                 # clang++ builds, ThreadSanitizer, libFuzzer
  libclang-rt-14-dev
  clang-format
  clang-tidy
  doxygen               # the docs target
  libcurl4-openssl-dev  # the transport
  libutf8proc-dev       # the command's table: display widths, grapheme clusters
  libtomlplusplus-dev   # the command's configuration file (header-only use)
  libboost1.81-dev      # Boost.JSON: the fuzz target's oracle of valid JSON
  libssl-dev            # the test server's TLS
  zlib1g-dev            # gzip decoding, and the test server's gzip
  libgtest-dev
  libgmock-dev          # GTest's CMake package refers to it
  libbenchmark-dev
  python3               # test helpers and benchmark scripts
  curl                  # the benchmarks' peer
  time                  # the pages benchmark measures peak memory with it
  nghttp2-server        # the HTTP/2 test's server
  bash-completion       # the completion tests, one per shell
  zsh
  fish
  lintian               # the Debian packages' check
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

log="${TMPDIR:-/tmp}/corvane-install-deps.log"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! { $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
  >"$log" 2>&1; then
  echo "install-deps: apt-get failed; its output is in $log" >&2
  tail -5 "$log" >&2
  exit 1
fi
rm -f "$log"
