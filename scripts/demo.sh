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
CORVANE_DEMO_PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
export CORVANE_DEMO_PASSWORD

url_file=$(mktemp)
"$build_dir/corvane-demo-server" --user admin --users 3 >"$url_file" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$url_file"' EXIT

for _ in $(seq 1 200); do
  [ -s "$url_file" ] && break
  sleep 0.05
done
base_url=$(head -n 1 "$url_file")
if [ -z "$base_url" ]; then
  echo "demo: the demo server did not start" >&2
  exit 1
fi

status=0
CORVANE_BASE_URL="$base_url" CORVANE_USER=admin CORVANE_PASSWORD="$CORVANE_DEMO_PASSWORD" \
  "$build_dir/corvane" || status=$?
echo
exit "$status"
