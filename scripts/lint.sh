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

echo "lint: the man page and the completions"
bash_completion=share/bash-completion/completions/corvane
zsh_completion=share/zsh/vendor-completions/_corvane
fish_completion=share/fish/vendor_completions.d/corvane.fish
if command -v groff >/dev/null; then
  groff -man -ww -z docs/corvane.1
fi
bash -n "$bash_completion"
if command -v zsh >/dev/null; then zsh -n "$zsh_completion"; fi
if command -v fish >/dev/null; then fish -n "$fish_completion"; fi
# Every option the command's help names is in the man page and in each
# completion, in the form each gives an option: in the bash one a word of
# its lists, in the zsh one '--name[...]' or '--name=[...]' (or {-h,--name}),
# in the fish one "-l name".
lacking=()
for option in $(grep -oE -- '--[a-z][a-z-]+' cmd/help.cpp | sort -u); do
  grep -qF -- "${option//-/\\-}" docs/corvane.1 || lacking+=("docs/corvane.1 lacks $option")
  grep -qE -- "(^|[ '\"])$option([ '\"]|\$)" "$bash_completion" ||
    lacking+=("$bash_completion lacks $option")
  grep -qE -- "(^|[^a-z-])$option(=?\[|\})" "$zsh_completion" || lacking+=("$zsh_completion lacks $option")
  grep -qE -- "-l ${option#--}( |\$)" "$fish_completion" || lacking+=("$fish_completion lacks $option")
done
if [ ${#lacking[@]} -gt 0 ]; then
  printf 'lint: %s\n' "${lacking[@]}"
  exit 1
fi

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
header_filter="^$escaped_root/([^/]+|(platform|platform/detail|detail|fixture|tests|bench|cmd|examples|fuzz)/[^/]+)\\.h\$"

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
