#!/usr/bin/env bash
# A job streaming 10,000 progress values in about a second reaches a page, through the web
# host's event stream, as a bounded number of events whose last one carries the final value;
# SIGTERM then ends the host within its grace period while its jobs run; a job that never heeds
# the stop is left behind, and the temporary file it was writing goes with the host.
set -uo pipefail
program=$1
here=$(dirname "$0")
source "$here/../support/webhost.sh"
home=$(mktemp -d)
work=$(mktemp -d)
cleanup() {
  [ -n "${listener:-}" ] && kill "$listener" 2>/dev/null
  [ -n "${webhost_pid:-}" ] && stop_webhost "$webhost_pid"
  rm -rf "$home" "$work"
}
trap cleanup EXIT

start_webhost "$program" HOME="$home"
curl -s -N --max-time 120 "$base/events?token=$token&window=main" >"$work/events" &
listener=$!
wait_line "$work/events" '^event: stream-ended$' >/dev/null || fail "the stream did not end"
spent=$(grep -A1 -m1 '^event: stream-ended$' "$work/events" | sed -n 's/^data: //p')
# The last value may follow within one interval (50 ms).
wait_line "$work/events" '"done":10000,' >/dev/null || fail "the final value never came"
sleep 0.2
count=$(grep -c '^event: backup-progress$' "$work/events")
echo "progress events: $count for a stream of ${spent:-?} ms" >&2
last=$(grep '^data: {"account":"a"' "$work/events" | tail -1 | sed -n 's/.*"done":\([0-9]*\),.*/\1/p')
expect "last value" 10000 "$last"
# At most one value every 50 ms while the stream ran, plus the first and the last.
bound=$(( ${spent:-0} / 50 + 3 ))
if [ "$count" -ge 2 ] && [ "$count" -le "$bound" ]; then
  pass
else
  fail "$count progress events for a stream of $spent ms (at most $bound)"
fi

# Two jobs still run; the host ends within its grace period (3 s), with 0, waiting for them.
stop_cleanly "jobs running" 4
if grep -q 'still running' "$webhost_log"; then
  fail "the host left work running: $(head -c 2000 "$webhost_log")"
else
  pass
fi
wait "$listener"
listener=

stuck="$work/stuck"
mkdir -p "$stuck"
start_webhost "$program" HOME="$home" OVMAIL_TEST_STUCK_IN="$stuck"
for _ in $(seq 600); do
  [ -n "$(ls -A "$stuck")" ] && break
  sleep 0.1
done
expect "the stuck job's file" 1 "$(find "$stuck" -name '.INBOX.mbox.tmp-*' | wc -l)"
stop_cleanly "a job stuck" 6
if grep -q 'still running' "$webhost_log"; then pass; else fail "the stuck job was not left behind"; fi
expect "temporary files after the stop" "" "$(ls -A "$stuck")"

finish
