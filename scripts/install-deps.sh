#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: installs only what is missing; uses sudo only when not root.
set -euo pipefail

packages=(
  build-essential
  clang
  libclang-rt-14-dev
  cmake
  pkg-config
  libcurl4-openssl-dev
  libssl-dev
  zlib1g-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libboost-json1.81-dev
  python3
  curl
  openssl
  hyperfine
  nghttp2-server
  clang-format
  clang-tidy
  doxygen
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
