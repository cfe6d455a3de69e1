#!/usr/bin/env bash
# The settings window through the loopback web host: the back-end cannot open browser windows,
# so it asks the calling page ("open-window"); once the window listens, it is told the tab.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
home=$(mktemp -d)
main_events=$(mktemp)
settings_events=$(mktemp)
start_webhost "$webhost" HOME="$home"
trap 'stop_webhost $webhost_pid; rm -rf "$home" "$main_events" "$settings_events"' EXIT
ipc=(-s -X POST -H "X-Ovmail-Token: $token" -H 'Content-Type: application/json')
failures=0

expect() {  # name file pattern [count]
  local count
  count=$(grep -cxF "$3" "$2")
  if [ "$count" != "${4:-1}" ]; then
    echo "FAIL $1: $(cat "$2")"
    failures=$((failures + 1))
  fi
}

curl -s -N --max-time 4 "$base/events?token=$token&window=main" >"$main_events" &
main=$!
sleep 0.5
[ "$(curl "${ipc[@]}" "$base/ipc/open_settings?window=main" -d '{}')" = null ] || failures=$((failures + 1))
sleep 0.3
# The page of "settings" now listens: the next call finds the window and tells it the tab.
curl -s -N --max-time 3 "$base/events?token=$token&window=settings" >"$settings_events" &
settings=$!
sleep 0.5
[ "$(curl "${ipc[@]}" "$base/ipc/open_settings?window=main" -d '{"tab":"rules"}')" = null ] ||
  failures=$((failures + 1))
wait $main $settings

expect open-window "$main_events" 'event: open-window'
expect open-window-spec "$main_events" \
  'data: {"label":"settings","url":"index.html?settings=1&tab=accounts","title":"Réglages","width":940,"height":700,"minWidth":760,"minHeight":520}'
expect tab-to-settings "$settings_events" 'data: "rules"'
expect no-tab-to-main "$main_events" 'event: settings-tab' 0

echo "$failures failed"
[ "$failures" = 0 ]
