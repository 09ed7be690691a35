#!/usr/bin/env bash
# Lint: the formatting of every C++ file (clang-format, the tree's
# .clang-format) and clang-tidy (the tree's .clang-tidy) over the project's
# own sources and headers, in parallel. Any finding fails.
# BUILD_DIR picks the build folder whose compile_commands.json is used
# (default: build-lint; configured here); JOBS the parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build-lint}
jobs=${JOBS:-$(nproc)}
start=$SECONDS

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')

echo "lint: clang-format over ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

echo "lint: the man page and the bash completion"
if command -v groff >/dev/null; then
  groff -man -ww -z docs/corvane.1
fi
bash -n share/bash-completion/completions/corvane
# Every option the command's help names is in the man page and the completion.
for option in $(grep -oE -- '--[a-z][a-z-]+' cmd/help.cpp | sort -u); do
  grep -qF -- "${option//-/\\-}" docs/corvane.1 || { echo "lint: docs/corvane.1 lacks $option"; exit 1; }
  grep -qE -- "(^|[ '\"])$option([ '\"]|\$)" share/bash-completion/completions/corvane ||
    { echo "lint: the bash completion lacks $option"; exit 1; }
done

# Every translation unit of the build that is one of the tree's own files.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Configured with clang++, so that the fuzz targets are among them.
if ! CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCORVANE_TESTS=ON \
  -DCORVANE_BENCH=ON -DCORVANE_EXAMPLES=ON -DCORVANE_FUZZ=ON >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
mapfile -t units < <(python3 - "$build_dir/compile_commands.json" "$root" <<'PY'
import json, os, sys
root = sys.argv[2]
build = os.path.realpath(os.path.dirname(sys.argv[1]))
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/") and not path.startswith(build + "/"):
        print(path)
PY
)
# Diagnostics in headers count when the header is one of the tree's own.
escaped_root=$(printf '%s' "$root" | sed 's/[].[^$*+?(){}|\\]/\\&/g')
header_filter="^$escaped_root/([^/]+|(platform|fixture|tests|bench|cmd|examples|fuzz)/[^/]+)\\.h\$"

echo "lint: clang-tidy over ${#units[@]} translation units, $jobs at a time"
tidy_log="$build_dir/clang-tidy.log"
printf '%s\n' "${units[@]}" | sort -u |
  xargs -d '\n' -P "$jobs" -n 1 clang-tidy -p "$build_dir" --quiet \
    --header-filter="$header_filter" >"$tidy_log" 2>&1 || true
# A header's finding is reported by every unit that includes it: count it once.
findings=$(grep -E '^[^ ].*: (warning|error): ' "$tidy_log" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "lint: $(printf '%s\n' "$findings" | wc -l) clang-tidy findings (in context: $tidy_log)"
  exit 1
fi
echo "lint: no findings ($((SECONDS - start)) s)"
