# Sourced by the shell tests of the loopback web host.
#
# start_webhost BINARY [NAME=VALUE...]: starts the web host on a free port with those
# environment assignments and sets webhost_pid, port, token, base (http://127.0.0.1:PORT) and
# webhost_log (its standard error, kept until finish). A host that does not print its address
# within 60 s ends the test.
webhost_logs=()
start_webhost() {
  local binary=$1
  shift
  local out
  out=$(mktemp)
  webhost_log=$(mktemp)
  webhost_logs+=("$out" "$webhost_log")
  # The first line of standard output is the address; the log goes to standard error.
  env "$@" "$binary" --port 0 >"$out" 2>"$webhost_log" &
  webhost_pid=$!
  for _ in $(seq 600); do
    [ -s "$out" ] && break
    kill -0 "$webhost_pid" 2>/dev/null || break
    sleep 0.1
  done
  local url
  url=$(head -1 "$out")
  if [[ ! $url =~ ^http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-zA-Z]+)$ ]]; then
    echo "FAIL the web host did not start: ${url:-no output} $(head -c 500 "$webhost_log")" >&2
    exit 1
  fi
  port=${BASH_REMATCH[1]}
  token=${BASH_REMATCH[2]}
  base=http://127.0.0.1:$port
}

# stop_webhost PID: ends a web host started above and waits for it.
stop_webhost() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# stop_cleanly NAME [SECONDS [PATTERN]]: SIGTERM ends the web host started above within SECONDS
# (10), with 0 and no report of a sanitizer or a crash on its output, nor a line that PATTERN
# (an extended regular expression) matches.
stop_cleanly() {
  local limit=${2:-10} ended=no refused='sanitizer|runtime error|terminate called|segmentation'
  [ -n "${3:-}" ] && refused="$3|$refused"
  kill -TERM "$webhost_pid"
  for _ in $(seq $((limit * 10))); do
    kill -0 "$webhost_pid" 2>/dev/null || { ended=yes; break; }
    sleep 0.1
  done
  expect "$1: ended within $limit s" yes "$ended"
  [ "$ended" = yes ] || kill -KILL "$webhost_pid"
  wait "$webhost_pid"
  expect "$1: exit code" 0 "$?"
  webhost_pid=
  if grep -qiE "$refused" "$webhost_log"; then
    fail "$1: the host's output: $(head -c 2000 "$webhost_log")"
  else
    pass
  fi
}

# wait_line FILE REGEX: prints the first line of FILE that matches, waiting for it up to 60 s;
# fails when none came.
wait_line() {
  local line
  for _ in $(seq 600); do
    line=$(grep -m1 -E "$2" "$1" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

# Results. Every check ends in pass or fail, kept in a file so that a check made inside $(...)
# counts too; finish prints the count and fails the test when any check failed.
results_file=$(mktemp)
pass() { echo pass >>"$results_file"; }
fail() {
  echo "FAIL $*" >&2
  echo fail >>"$results_file"
}
expect() {  # name expected actual
  if [ "$2" = "$3" ]; then pass; else fail "$1: got $3, wanted $2"; fi
}
must() {  # command...: runs it quietly; a non-zero exit is a failure
  "$@" >/dev/null || fail "$*: exit code $?"
}
finish() {
  local passed failures
  passed=$(grep -c '^pass$' "$results_file")
  failures=$(grep -c '^fail$' "$results_file")
  rm -f "$results_file" "${webhost_logs[@]}"
  echo "$passed passed, $failures failed"
  [ "$failures" = 0 ] && [ "$passed" -gt 0 ]
}

# ipc COMMAND ARGS-JSON [WANTED-STATUS]: calls a command and prints its answer; a status other
# than the wanted one (200 unless given) is a failure of its own.
ipc() {
  local body status
  body=$(mktemp)
  status=$(curl -s -o "$body" -w '%{http_code}' --max-time 120 -X POST \
    -H "X-Ovmail-Token: $token" -H 'Content-Type: application/json' "$base/ipc/$1" -d "$2")
  [ "$status" = "${3:-200}" ] || fail "$1: HTTP status $status, wanted ${3:-200}: $(head -c 300 "$body")"
  cat "$body"
  rm -f "$body"
}
