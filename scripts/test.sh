#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#
#   scripts/test.sh [--preset NAME] [CMake arguments...]
#
# NAME is one of CMakePresets.json's presets (default: `default`, building
# into build/; any other into build-NAME/); BUILD_DIR picks another build
# folder. Extra arguments go to CMake, e.g. -DCORVANE_WERROR=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=default
if [ "${1:-}" = --preset ]; then
  preset=${2:?--preset needs a name}
  shift 2
fi
if [ "$preset" = default ]; then
  build_dir=${BUILD_DIR:-build}
else
  build_dir=${BUILD_DIR:-build-$preset}
fi

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset "$preset" -B "$build_dir" "$@"
cmake --build "$build_dir" -j"$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 300
