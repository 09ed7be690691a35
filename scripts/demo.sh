#!/usr/bin/env bash
# The main job end to end: builds everything, starts the demo server on
# loopback (the users endpoint with a generated user list under HTTP Basic
# credentials, a password chosen at random for this run), runs corvane
# against it, prints what corvane printed, and stops the server.
# Exits with corvane's own exit status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
log=$(mktemp)
if ! { cmake --preset default -B "$build_dir" && cmake --build "$build_dir" -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  exit 1
fi
rm -f "$log"

# The password reaches both programs through the environment only.
. scripts/demo-server.sh
start_demo_server "$build_dir/corvane-demo-server" --user admin --users 3

status=0
CORVANE_BASE_URL="$base_url" CORVANE_USER=admin CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD" \
  "$build_dir/corvane" || status=$?
echo
exit "$status"
