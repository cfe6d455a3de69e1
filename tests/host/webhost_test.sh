#!/usr/bin/env bash
# The loopback web host as a browser or curl sees it: token, Host and Origin checks, the
# command route, events and the page.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
home=$(mktemp -d)
start_webhost "$webhost" HOME="$home"
trap 'stop_webhost $webhost_pid; rm -rf "$home"' EXIT
failures=0 passed=0

check() {  # name expected-status expected-body curl-args...
  local name=$1 status=$2 body=$3
  shift 3
  local got
  got=$(curl -s -o /tmp/body.$$ -w '%{http_code}' "$@")
  local text
  text=$(cat /tmp/body.$$)
  if [ "$got" = "$status" ] && { [ -z "$body" ] || [ "$text" = "$body" ]; }; then
    passed=$((passed + 1))
  else
    echo "FAIL $name: status $got body $text (wanted $status $body)"
    failures=$((failures + 1))
  fi
  rm -f /tmp/body.$$
}

ipc=(-X POST -H "X-Ovmail-Token: $token" -H 'Content-Type: application/json')
check accounts 200 '[]' "${ipc[@]}" "$base/ipc/accounts" -d '{}'
check unknown 404 '"Command nosuch not found"' "${ipc[@]}" "$base/ipc/nosuch" -d '{}'
check no-token 403 '' -X POST "$base/ipc/accounts" -d '{}'
check wrong-token 403 '' -X POST -H "X-Ovmail-Token: x$token" "$base/ipc/accounts" -d '{}'
check foreign-origin 403 '' "${ipc[@]}" -H 'Origin: http://evil.example' "$base/ipc/accounts" -d '{}'
check own-origin 200 '[]' "${ipc[@]}" -H "Origin: http://127.0.0.1:$port" "$base/ipc/accounts"
check foreign-host 403 '' "${ipc[@]}" -H 'Host: evil.example' "$base/ipc/accounts" -d '{}'
check events-no-token 403 '' "$base/events?token=nope"
check page 200 '' "$base/"
check missing-file 404 '' "$base/assets/nothing.js"
if ! curl -s "$base/" | grep -q '<div id="root"></div>'; then
  echo "FAIL page: no root element"; failures=$((failures + 1))
fi
check bad-argument 400 '"invalid args `id` for command `account_delete`: invalid type: integer `5`, expected a string"' \
  "${ipc[@]}" "$base/ipc/account_delete" -d '{"id":5}'

# An event emitted while a page listens reaches it once, as a named server-sent event.
events=$(mktemp)
curl -s -N --max-time 3 "$base/events?token=$token" >"$events" &
listener=$!
sleep 0.5
check emit 200 'null' "${ipc[@]}" "$base/emit/mail-changed" -d '{"account":"a","folder":"INBOX","newMessages":0}'
wait $listener
if [ "$(grep -c '^event: mail-changed$' "$events")" != 1 ] ||
   ! grep -qx 'data: {"account":"a","folder":"INBOX","newMessages":0}' "$events"; then
  echo "FAIL events: $(cat "$events")"; failures=$((failures + 1))
else
  passed=$((passed + 1))
fi
rm -f "$events"

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
