#!/usr/bin/env bash
# Runs each example against the demo server and checks what it printed.
#   run_examples.sh DEMO_SERVER EXAMPLES_DIR
set -euo pipefail
server_bin=$1
dir=$2

work=$(mktemp -d)
demo_cleanup='rm -rf "$work"'
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/demo-server.sh"
start_demo_server "$server_bin" --user admin --users 3

fail() { echo "FAIL: $*" >&2; exit 1; }

# Basic credentials: every user, and a filter.
out=$(CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD" "$dir/list_users" "$base_url" admin)
[ "$out" = $'user0001\tUser 0001\nuser0002\tUser 0002\nuser0003\tUser 0003' ] ||
  fail "list_users printed: $out"
out=$(CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD" "$dir/list_users" "$base_url" admin 0002)
[ "$out" = $'user0002\tUser 0002' ] || fail "list_users with a filter printed: $out"
status=0
out=$(CORVANE_PASSWORD=wrong "$dir/list_users" "$base_url" admin 2>&1) || status=$?
[ "$status" = 1 ] && [[ $out == "Status: 401 Unauthorized, Body: "* ]] ||
  fail "list_users with a wrong password: status $status, printed: $out"

# The logging client: one request line, one status line, then the result.
out=$(CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD" "$dir/logging_client" "$base_url" admin \
  2>"$work/log")
[ "$out" = "3 users" ] || fail "logging_client printed: $out"
grep -qx "> GET $base_url/api/1.0/admin/users" "$work/log" || fail "no request line: $(cat "$work/log")"
grep -qE '^< 200 OK after [0-9]+ ms$' "$work/log" || fail "no status line: $(cat "$work/log")"

# The token source's token goes out as a bearer token, which the demo
# server (Basic only) refuses; without a token the source's error fails
# the request before anything is sent.
status=0
out=$(CORVANE_TOKEN=t0ken "$dir/oauth2_token" "$base_url") || status=$?
[ "$status" = 1 ] && [[ $out == "Status: 401 Unauthorized, Body: "* ]] ||
  fail "oauth2_token: status $status, printed: $out"
status=0
out=$(env -u CORVANE_TOKEN "$dir/oauth2_token" "$base_url") || status=$?
[ "$status" = 1 ] && [ "$out" = $'CORVANE_TOKEN holds no token\n<nil>' ] ||
  fail "oauth2_token without a token: status $status, printed: $out"
# Every page with a bearer token, from a server of 60 users in pages of 25,
# and a wrong token refused (no retry mends that). A server of its own, in a
# subshell that stops it.
(
  demo_cleanup=
  start_demo_server "$server_bin" --users 60
  out=$(CORVANE_TOKEN="$CORVANE_DEMO_TOKEN" "$dir/walk_users" "$base_url")
  [ "$out" = "$(printf 'user%04d\n' $(seq 1 60))"$'\n60 users in 3 pages' ] ||
    fail "walk_users printed: $out"
  status=0
  out=$(CORVANE_TOKEN=wrong "$dir/walk_users" "$base_url" 2>&1) || status=$?
  [ "$status" = 1 ] && [[ $out == "Status: 401 Unauthorized, Body: "* ]] ||
    fail "walk_users with a wrong token: status $status, printed: $out"
)
echo "examples: all passed"
