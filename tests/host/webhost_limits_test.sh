#!/usr/bin/env bash
# The web host under careless and hostile clients: bodies refused from their header, idle
# connections closed, a descriptor limit that held connections cannot use up, a stalled event
# reader that cannot grow its memory.
set -uo pipefail
webhost=$1
here=$(dirname "$0")
source "$here/../support/webhost.sh"
probe=(/usr/bin/python3 "$here/webhost_probe.py")
home=$(mktemp -d)
pids=()
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  for pid in "${pids[@]}"; do stop_webhost "$pid"; done
  rm -rf "$home"
}
trap cleanup EXIT

probe() {  # name probe-args...: the probe's findings, and its exit code, are results
  local name=$1
  shift
  local out
  out=$("${probe[@]}" "$@" 2>&1)
  local code=$?
  while read -r line; do
    case $line in
      ok*) pass ;;
      *) fail "$name: $line" ;;
    esac
  done <<<"$out"
  [ "$code" = 0 ] || fail "$name: probe exited with $code"
}

# 200 connections at once, each announcing a 16 MiB body without the right to send it.
start_webhost "$webhost" HOME="$home"
pids+=("$webhost_pid")
probe unauthenticated unauthenticated "$port" "$webhost_pid" 200 "$token"
expect after-bodies '[]' "$(ipc accounts '{}')"

# A client still sending a body the host answered from the header keeps the answer.
probe refused-bodies refused-bodies "$port" "$token"

# 200 open connections cost no thread each.
"${probe[@]}" hold "$port" 200 >"$home/held" &
holder=$!
expect held-200 "held 200" "$(wait_line "$home/held" '^held ')"
expect answers-while-200-held '[]' "$(ipc accounts '{}')"
threads=$(awk '/^Threads:/ {print $2}' "/proc/$webhost_pid/status")
[ "$threads" -lt 20 ] && pass || fail "$threads threads for 200 open connections (bound 20)"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=

# A reader that stops reading while 60 MB of events pour in.
probe stalled stalled "$port" "$webhost_pid" "$token"
expect after-stall '[]' "$(ipc accounts '{}')"
stop_webhost "$webhost_pid"

# 300 readers that never read, on a fresh host (its peak size is the measure): their queues
# together stay within the host's total bound.
start_webhost "$webhost" HOME="$home"
pids+=("$webhost_pid")
probe stalled-many stalled-many "$port" "$webhost_pid" "$token" 300
expect after-many-stalled '[]' "$(ipc accounts '{}')"
stop_webhost "$webhost_pid"

# Idle connections, with the idle limit shortened to one second.
start_webhost "$webhost" HOME="$home" OVMAIL_WEBHOST_IDLE_MS=1000
pids+=("$webhost_pid")
probe idle idle "$port"
stop_webhost "$webhost_pid"

# 64 descriptors, 200 connections held open: a legitimate call still answers.
descriptors=$(ulimit -Sn)
ulimit -Sn 64
start_webhost "$webhost" HOME="$home"
ulimit -Sn "$descriptors"
pids+=("$webhost_pid")
"${probe[@]}" hold "$port" 200 >"$home/held" &
holder=$!
expect held "held 200" "$(wait_line "$home/held" '^held ')"
expect while-held '[]' "$(ipc accounts '{}')"
expect page-while-held 200 "$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 "$base/")"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=

finish
