# Sourced by the shell tests of the loopback web host.
#
# start_webhost BINARY [NAME=VALUE...]: starts the web host on a free port with those
# environment assignments and sets webhost_pid, port, token and base (http://127.0.0.1:PORT).
start_webhost() {
  local binary=$1
  shift
  local out
  out=$(mktemp)
  env "$@" "$binary" --port 0 >"$out" 2>&1 &
  webhost_pid=$!
  for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
  local url
  url=$(head -1 "$out")
  rm -f "$out"
  port=$(sed -E 's#^http://127\.0\.0\.1:([0-9]+)/\?token=.*#\1#' <<<"$url")
  token=${url##*token=}
  base=http://127.0.0.1:$port
}

# stop_webhost PID: ends a web host started above and waits for it.
stop_webhost() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
