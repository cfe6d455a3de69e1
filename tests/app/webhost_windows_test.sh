#!/usr/bin/env bash
# The settings window through the loopback web host: the back-end cannot open browser windows,
# so it asks the calling page ("open-window"); once the window listens, it is told the tab.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
home=$(mktemp -d)
start_webhost "$webhost" HOME="$home"
listeners=()
trap 'kill "${listeners[@]}" 2>/dev/null; stop_webhost $webhost_pid; rm -rf "$home"' EXIT

listen() {  # window file: an event stream of that window, ready when this returns
  curl -s -N --max-time 120 "$base/events?token=$token&window=$1" >"$2" &
  listeners+=($!)
  wait_line "$2" '^: connected$' >/dev/null || fail "the stream of $1 did not open"
}
count() {  # name file line wanted-count
  expect "$1" "$4" "$(grep -cxF "$3" "$2")"
}

listen main "$home/main"
expect open-settings null "$(ipc 'open_settings?window=main' '{}')"
wait_line "$home/main" '^event: open-window$' >/dev/null || fail "no open-window event"
# The page of "settings" now listens: the next call finds the window and tells it the tab.
listen settings "$home/settings"
expect open-settings-tab null "$(ipc 'open_settings?window=main' '{"tab":"rules"}')"
wait_line "$home/settings" '^data: "rules"$' >/dev/null || fail "no tab event to settings"
# An event to every page marks the end of what the main window was told.
expect emit-end null "$(curl -s --max-time 60 -X POST -H "X-Ovmail-Token: $token" \
  "$base/emit/end-of-test" -d 'null')"
wait_line "$home/main" '^event: end-of-test$' >/dev/null || fail "no end event to main"

count open-window "$home/main" 'event: open-window' 1
count open-window-spec "$home/main" \
  'data: {"label":"settings","url":"index.html?settings=1&tab=accounts","title":"Réglages","width":940,"height":700,"minWidth":760,"minHeight":520}' 1
count tab-to-settings "$home/settings" 'data: "rules"' 1
count no-tab-to-main "$home/main" 'event: settings-tab' 0

finish
