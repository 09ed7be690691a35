#!/usr/bin/env bash
# Completes corvane command lines in bash (with bash-completion), zsh and
# fish, each with the completion the install puts where that shell looks,
# and checks what each offers: every option of `corvane --help` and no
# other after "--", "--output" for "--out", the formats after "--output",
# file names after "--token-file", the word "api" for "a" (but not once it
# is on the line), the methods after "api -X". A shell that is not
# installed is skipped (exit status 77 once the others passed).
#
#   tests/completion/run.sh CORVANE SOURCE_DIR
set -euo pipefail
corvane=$1 source=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/token.txt"

fail() { echo "FAIL: $*" >&2; exit 1; }
# The options --help lists: the lines that start with two spaces and "--"
# (or a short option and ", --", as "-h, --").
help_options=$("$corvane" --help | sed -nE 's/^  (-[a-zA-Z], )?(--[a-z][a-z-]*).*/\2/p' | sort -u)
[ "$(wc -l <<<"$help_options")" -ge 10 ] || fail "--help lists only: $help_options"

# expect SHELL WHAT GOT WANTED: the sorted, unique lines of two texts agree.
expect() {
  local got wanted
  got=$(sort -u <<<"$3") wanted=$(sort -u <<<"$4")
  [ "$got" = "$wanted" ] || fail "$1, $2: offered
$got
instead of
$wanted"
}

skipped=()
methods=$'GET\nPOST\nPUT\nPATCH\nDELETE'

# bash: the function the completion registers, called as bash calls it.
bash_complete() {
  bash --norc --noprofile -c '
    . /usr/share/bash-completion/bash_completion
    . "$1"
    shift
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
    cd "$WORK"
    "$(complete -p corvane | sed -E "s/.*-F ([^ ]+).*/\1/")" corvane "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
    printf "%s\n" "${COMPREPLY[@]}"' \
    bash "$source/share/bash-completion/completions/corvane" corvane "$@"
}
if [ -f /usr/share/bash-completion/bash_completion ]; then
  bash -n "$source/share/bash-completion/completions/corvane"
  export WORK=$work
  expect bash "--" "$(bash_complete --)" "$(printf '%s\n' $help_options --)"
  expect bash "--out" "$(bash_complete --out)" --output
  expect bash "--output" "$(bash_complete --output '')" $'text\njson\njsonl\ntable\ncsv\ntsv'
  expect bash "--token-file" "$(bash_complete --token-file '')" token.txt
  expect bash "a" "$(bash_complete --all a)" api
  expect bash "api a" "$(bash_complete api a)" ""
  expect bash "api -X" "$(bash_complete api -X '')" "$methods"
  echo "bash: passed"
else
  skipped+=("bash (no bash-completion)")
fi

# zsh: an interactive shell in a pseudo-terminal, typing a tab.
zsh_complete() {
  zsh -f "$here/complete.zsh" "$source/share/zsh/vendor-completions" "$work" "corvane $1"
}
if command -v zsh >/dev/null; then
  zsh -n "$source/share/zsh/vendor-completions/_corvane"
  got=$(zsh_complete --)
  expect zsh "--" "$(grep -v '^RAN<' <<<"$got")" "$help_options"
  expect zsh "--out" "$(zsh_complete --out | tail -n 1)" "RAN<--output>"
  got=$(zsh_complete '--output ')
  expect zsh "--output" "$(grep -v '^RAN<' <<<"$got")" $'text\njson\njsonl\ntable\ncsv\ntsv'
  expect zsh "--token-file" "$(zsh_complete '--token-file ' | tail -n 1)" "RAN<--token-file token.txt>"
  expect zsh "a" "$(zsh_complete '--all a' | tail -n 1)" "RAN<--all api>"
  expect zsh "api a" "$(zsh_complete 'api a')" "RAN<api a>"
  got=$(zsh_complete 'api -X ')
  expect zsh "api -X" "$(grep -v '^RAN<' <<<"$got")" "$methods"
  echo "zsh: passed"
else
  skipped+=(zsh)
fi

# fish: its own completion query, with descriptions cut off.
fish_complete() {
  (cd "$work" && fish --no-config -c "source '$source/share/fish/vendor_completions.d/corvane.fish'
    complete -C 'corvane $1'") | cut -f 1
}
if command -v fish >/dev/null; then
  fish -n "$source/share/fish/vendor_completions.d/corvane.fish"
  expect fish "--" "$(fish_complete --)" "$help_options"
  expect fish "--out" "$(fish_complete --out)" --output
  expect fish "--output" "$(fish_complete '--output ')" $'text\njson\njsonl\ntable\ncsv\ntsv'
  expect fish "--token-file" "$(fish_complete '--token-file ')" token.txt
  expect fish "a" "$(fish_complete '--all a')" api
  expect fish "api a" "$(fish_complete 'api a')" ""
  expect fish "api -X" "$(fish_complete 'api -X ')" "$methods"
  echo "fish: passed"
else
  skipped+=(fish)
fi

if [ ${#skipped[@]} -gt 0 ]; then
  echo "skipped: ${skipped[*]}"
  exit 77
fi
