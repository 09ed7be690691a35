#!/usr/bin/env bash
# A stable figure for a noisy machine: the instructions the whole command
# executes (valgrind --tool=callgrind) on a 10,000-user answer from the demo
# server, gzip-compressed on the wire.
#
#   bench/callgrind_command.sh BUILD_DIR [USERS] [COMMAND]
#
# BUILD_DIR holds corvane-demo-server (and corvane, unless COMMAND names
# another build of the command, say one of an older revision).
set -euo pipefail

build="${1:?usage: bench/callgrind_command.sh BUILD_DIR [USERS] [COMMAND]}"
users="${2:-10000}"
command="${3:-$build/corvane}"
out="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$out"' EXIT

export CORVANE_DEMO_PASSWORD="callgrind-$$"
"$build/corvane-demo-server" --users "$users" --page-size "$users" --gzip >"$out/url" &
server=$!
for _ in $(seq 100); do [ -s "$out/url" ] && break; sleep 0.05; done
export CORVANE_BASE_URL="$(head -1 "$out/url")" CORVANE_USER=admin
export CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD"
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

"$command" >/dev/null  # the server builds and compresses the page once
# Under valgrind a large answer takes longer than the default deadline.
valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$command" --timeout 10m \
  >/dev/null 2>"$out/log"
instructions="$(sed -n 's/.*Collected : //p' "$out/log")"
echo "callgrind: $command, $users users: $instructions instructions"
