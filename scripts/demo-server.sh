# Sourced by the scripts that run programs against the demo server:
#
#   . scripts/demo-server.sh
#   start_demo_server SERVER_BINARY [ARGUMENTS...]
#
# Exports CORVANE_DEMO_PASSWORD and CORVANE_DEMO_TOKEN (a bearer token the
# server lets in as well; both chosen at random for this run, the server
# reads them from the environment), starts the server on loopback, waits (at
# most 10 s) for it to print its URL into base_url, and stops it when the
# script exits, then runs the commands in demo_cleanup, if any.
start_demo_server() {
  local bin=$1
  shift
  CORVANE_DEMO_PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  CORVANE_DEMO_TOKEN=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  export CORVANE_DEMO_PASSWORD CORVANE_DEMO_TOKEN
  demo_dir=$(mktemp -d)
  "$bin" "$@" >"$demo_dir/url" &
  demo_server_pid=$!
  trap stop_demo_server EXIT
  for _ in $(seq 1 200); do
    [ -s "$demo_dir/url" ] && break
    sleep 0.05
  done
  base_url=$(head -n 1 "$demo_dir/url")
  [ -n "$base_url" ] || { echo "the demo server did not start" >&2; return 1; }
}

stop_demo_server() {
  kill "$demo_server_pid" 2>/dev/null || true
  wait "$demo_server_pid" 2>/dev/null || true
  rm -rf "$demo_dir"
  eval "${demo_cleanup:-}"
}
