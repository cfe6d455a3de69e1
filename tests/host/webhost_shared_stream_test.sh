#!/usr/bin/env bash
# One event stream for several windows of a browser: a window's page says on which stream its
# events go and when it went; an event meant for one window goes only to the stream carrying it,
# naming it; a window that a page asked for goes to that page alone, else to one page of its
# window, never while that page waits for its next stream; the windows of a stream that ends stay
# open while another stream may take them over, and close once their time is up.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
home=$(mktemp -d)
listeners=()
trap 'kill "${listeners[@]}" 2>/dev/null; [ -n "${webhost_pid:-}" ] && stop_webhost $webhost_pid; rm -rf "$home"' EXIT

stream() {  # file query: an event stream, ready when this returns; sets stream_pid
  curl -s -N --max-time 120 "$base/events?token=$token&$2" >"$1" &
  stream_pid=$!
  listeners+=($stream_pid)
  wait_line "$1" '^: connected$' >/dev/null || fail "the stream $2 did not open"
}
notice() {  # what query [wanted-status]: a window's notice; prints its answer
  local body status
  body=$(mktemp)
  status=$(curl -s -o "$body" -w '%{http_code}' --max-time 60 -X POST -H "X-Ovmail-Token: $token" \
    "$base/window/$1?$2")
  [ "$status" = "${3:-200}" ] || fail "window/$1?$2: HTTP status $status, wanted ${3:-200}: $(head -c 300 "$body")"
  cat "$body"
  rm -f "$body"
}
# Whether the host knows the window: printing is refused as the browser's, not as unknown.
shown() {
  ipc "print_window?window=$1" '{}' 400 | grep -q 'navigateur' && echo yes || echo no
}
ended() {  # stream: waits until the host has let the stream go
  local status
  for _ in $(seq 600); do
    status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X POST -H "X-Ovmail-Token: $token" \
      "$base/window/open?window=probe&instance=p1&stream=$1")
    [ "$status" = 404 ] && return 0
    sleep 0.1
  done
  return 1
}
gone() {  # label: waits until the host no longer knows the window
  for _ in $(seq 600); do
    [ "$(shown "$1")" = no ] && return 0
    sleep 0.1
  done
  return 1
}

start_webhost "$webhost" HOME="$home" OVMAIL_WEBHOST_HANDOVER_MS=600000
stream "$home/a" 'window=main&instance=m1&stream=S1'
first=$stream_pid
expect main-shown yes "$(shown main)"
expect settings-unknown no "$(shown settings)"

# Notices that name no window, no known stream, or too much, change nothing.
expect no-label '"invalid window"' "$(notice open 'window=&instance=s1&stream=S1' 400)"
expect no-instance '"invalid window"' "$(notice closed 'window=settings' 400)"
expect unknown-stream '"unknown stream"' "$(notice open 'window=settings&instance=s1&stream=S9' 404)"
expect own-stream-name '"unknown stream"' "$(notice open 'window=settings&instance=s1&stream=' 404)"
expect with-body 413 "$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X POST \
  -H "X-Ovmail-Token: $token" "$base/window/closed?window=main&instance=m1" -d 'x')"
expect still-unknown no "$(shown settings)"
expect main-still-shown yes "$(shown main)"

# The settings window's events go through the main window's stream, named for it.
expect open null "$(notice open 'window=settings&instance=s1&stream=S1')"
expect settings-shown yes "$(shown settings)"
expect open-settings null "$(ipc 'open_settings?window=main' '{"tab":"rules"}')"
wait_line "$home/a" '^data: "rules"$' >/dev/null || fail "no tab event through the shared stream"
expect tab-event-names-its-window 'window: settings' "$(grep -B1 -m1 '^data: "rules"$' "$home/a" | head -1)"

# A second browser's stream never gets the first one's window events, but every page's events.
stream "$home/b" 'window=main&instance=m2&stream=S2'
expect open-settings-again null "$(ipc 'open_settings?window=settings' '{"tab":"ai"}')"
expect emit null "$(curl -s --max-time 60 -X POST -H "X-Ovmail-Token: $token" "$base/emit/end-of-test" -d 1)"
wait_line "$home/b" '^event: end-of-test$' >/dev/null || fail "no page event to the second stream"
wait_line "$home/a" '^event: end-of-test$' >/dev/null || fail "no page event to the first stream"
expect no-tab-to-other-browser 0 "$(grep -c 'settings-tab' "$home/b")"

# The settings page went: the window is closed; asking for it again opens one.
expect closed null "$(notice closed 'window=settings&instance=s1')"
expect closed-again null "$(notice closed 'window=settings&instance=s1')"
expect settings-gone no "$(shown settings)"

# Three pages of the main window: m1 and m3 in the first browser, m2 in the second. The window
# that a page asks for goes to that page only, naming it; when that page is not there, or not
# named, to one page: the one the newest stream took on last.
expect third-main-page null "$(notice open 'window=main&instance=m3&stream=S1')"
marks=0
opened_in() {  # file first-line: "count:instances" of the open-window frames from that line on
  tail -n "+$2" "$1" | awk '
    /^event: / { open = ($0 == "event: open-window"); if (open) count++ }
    open && /^instance: / { names = names sep $2; sep = "," }
    END { printf "%d:%s", count, names }'
}
opened_for() {  # query: asks for the settings window; prints where its open-window went
  local from_a from_b
  from_a=$(($(wc -l <"$home/a") + 1))
  from_b=$(($(wc -l <"$home/b") + 1))
  expect "open-settings $1" null "$(ipc "open_settings?$1" '{}')"
  # A page event reaches both streams after the window's: what came before it is all there is.
  marks=$((marks + 1))
  must curl -s --max-time 60 -X POST -H "X-Ovmail-Token: $token" "$base/emit/mark" -d "\"m$marks\""
  wait_line "$home/a" "^data: \"m$marks\"\$" >/dev/null || fail "no mark $marks on the first stream"
  wait_line "$home/b" "^data: \"m$marks\"\$" >/dev/null || fail "no mark $marks on the second stream"
  echo "a=$(opened_in "$home/a" "$from_a") b=$(opened_in "$home/b" "$from_b")"
}
expect to-m1 'a=1:m1 b=0:' "$(opened_for 'window=main&instance=m1')"
expect to-m2 'a=0: b=1:m2' "$(opened_for 'window=main&instance=m2')"
expect to-m3 'a=1:m3 b=0:' "$(opened_for 'window=main&instance=m3')"
expect page-gone 'a=0: b=1:m2' "$(opened_for 'window=main&instance=m9')"
expect no-page-named 'a=0: b=1:m2' "$(opened_for 'window=main')"
expect no-main-page 'a=0: b=0:' "$(opened_for 'window=calendar&instance=c1')"
expect open-window-names-its-window 'window: main' \
  "$(grep -A1 -m1 '^event: open-window$' "$home/a" | tail -1)"

# The stream that carried it ends: the window waits for another stream, which takes it over.
expect reopen null "$(notice open 'window=settings&instance=s2&stream=S1')"
kill "$first"
ended S1 || fail "the host kept the ended stream"
expect settings-held yes "$(shown settings)"
stream "$home/c" 'window=settings&instance=s2&stream=S3'
expect taken-over yes "$(shown settings)"

# A main page whose stream ended waits for the next one: the window it asks for meanwhile goes
# to no other page, least of all one in the other browser.
expect settings-closed-again null "$(notice closed 'window=settings&instance=s2')"
from_b=$(($(wc -l <"$home/b") + 1))
from_c=$(($(wc -l <"$home/c") + 1))
expect open-settings-held-page null "$(ipc 'open_settings?window=main&instance=m1' '{}')"
must curl -s --max-time 60 -X POST -H "X-Ovmail-Token: $token" "$base/emit/mark" -d '"held"'
wait_line "$home/b" '^data: "held"$' >/dev/null || fail "no mark on the second stream"
wait_line "$home/c" '^data: "held"$' >/dev/null || fail "no mark on the third stream"
expect held-page-opens-nowhere 'b=0: c=0:' \
  "b=$(opened_in "$home/b" "$from_b") c=$(opened_in "$home/c" "$from_c")"
stop_webhost "$webhost_pid"
webhost_pid=

# With nothing to take them over, the windows of an ended stream close once their time is up.
start_webhost "$webhost" HOME="$home" OVMAIL_WEBHOST_HANDOVER_MS=200
stream "$home/d" 'window=main&instance=m1&stream=S1'
expect open-composer null "$(notice open 'window=compose-1&instance=c1&stream=S1')"
kill "$stream_pid"
gone compose-1 || fail "the composer of an ended stream still counts as open"
gone main || fail "the main window of an ended stream still counts as open"
pass

finish
