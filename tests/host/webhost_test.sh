#!/usr/bin/env bash
# The loopback web host as a browser or curl sees it: token, Host and Origin checks on every
# route, the command route, page events and the page.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
home=$(mktemp -d)
work=$(mktemp -d)
start_webhost "$webhost" HOME="$home"
trap 'stop_webhost $webhost_pid; rm -rf "$home" "$work"' EXIT

check() {  # name expected-status expected-body curl-args...
  local name=$1 status=$2 body=$3
  shift 3
  local got text
  got=$(curl -s --max-time 60 -o "$work/body" -w '%{http_code}' "$@")
  text=$(cat "$work/body" 2>/dev/null)
  if [ "$got" = "$status" ] && { [ -z "$body" ] || [ "$text" = "$body" ]; }; then
    pass
  else
    fail "$name: status $got body $(head -c 300 <<<"$text") (wanted $status $body)"
  fi
  rm -f "$work/body"
}

# The same token with its last character changed: right length, wrong secret.
last=${token: -1}
[ "$last" = 0 ] && other=1 || other=0
near_token=${token%?}$other
other_port=$((port == 65535 ? port - 1 : port + 1))
ipc=(-X POST -H "X-Ovmail-Token: $token" -H 'Content-Type: application/json')

check accounts 200 '[]' "${ipc[@]}" "$base/ipc/accounts" -d '{}'
check unknown 404 '"Command nosuch not found"' "${ipc[@]}" "$base/ipc/nosuch" -d '{}'
check bad-argument 400 '"invalid args `id` for command `account_delete`: invalid type: integer `5`, expected a string"' \
  "${ipc[@]}" "$base/ipc/account_delete" -d '{"id":5}'
# Arguments that are not JSON are no call at all, whatever the command reads.
check ipc-cut-json 400 '"Arguments illisibles : JSON invalide, texte incomplet (il s'"'"'arrête avant la fin de la valeur)"' \
  "${ipc[@]}" "$base/ipc/accounts" -d '{'
check ipc-bad-json 400 '"Arguments illisibles : JSON invalide, caractère inattendu à la position 7"' \
  "${ipc[@]}" "$base/ipc/accounts" -d '{"a":1]'
check own-origin 200 '[]' "${ipc[@]}" -H "Origin: http://127.0.0.1:$port" "$base/ipc/accounts"
check localhost-origin 200 '[]' "${ipc[@]}" -H "Host: localhost:$port" \
  -H "Origin: http://localhost:$port" "$base/ipc/accounts"

# Every way of calling a command without being the page of this host is refused.
check no-token 403 '"Forbidden"' -X POST "$base/ipc/accounts" -d '{}'
check longer-token 403 '"Forbidden"' -X POST -H "X-Ovmail-Token: x$token" "$base/ipc/accounts" -d '{}'
check near-token 403 '"Forbidden"' -X POST -H "X-Ovmail-Token: $near_token" "$base/ipc/accounts" -d '{}'
check token-in-query 403 '"Forbidden"' -X POST "$base/ipc/accounts?token=$token" -d '{}'
check get-ipc 405 '"POST only"' -H "X-Ovmail-Token: $token" "$base/ipc/accounts"

# A foreign Origin or Host is refused on every route: commands, the event stream, the page.
events=$base/events?token=$token
for route in ipc events page window-open window-closed; do
  case $route in
    ipc) request=("${ipc[@]}" "$base/ipc/accounts" -d '{}') ;;
    window-open) request=(-X POST -H "X-Ovmail-Token: $token" "$base/window/open?window=main&instance=i1&stream=S1") ;;
    window-closed) request=(-X POST -H "X-Ovmail-Token: $token" "$base/window/closed?window=main&instance=i1") ;;
    events) request=("$events") ;;
    page) request=("$base/") ;;
  esac
  for origin in http://evil.example "http://127.0.0.1:$port.evil" "http://127.0.0.1:$other_port" \
      "https://127.0.0.1:$port" "http://127.0.0.1" "http://127.0.0.1:$port/" null \
      "http://localhost.evil:$port"; do
    check "$route origin $origin" 403 '"Forbidden"' "${request[@]}" -H "Origin: $origin"
  done
  for host in evil.example "127.0.0.1:$port.evil" "127.0.0.1:$other_port" 127.0.0.1 localhost ""; do
    # An empty value makes curl send no Host header at all.
    check "$route host '$host'" 403 '"Forbidden"' "${request[@]}" -H "Host: $host"
  done
done

# A window's notices: the token of the header, as for commands.
for notice in 'open?window=main&instance=i1&stream=S1' 'closed?window=main&instance=i1'; do
  check "window-no-token $notice" 403 '"Forbidden"' -X POST "$base/window/$notice"
  check "window-token-in-query $notice" 403 '"Forbidden"' -X POST "$base/window/$notice&token=$token"
  check "window-get $notice" 405 '"POST only"' -H "X-Ovmail-Token: $token" "$base/window/$notice"
done
check window-closed 200 'null' -X POST -H "X-Ovmail-Token: $token" "$base/window/closed?window=main&instance=i1"
check window-open 404 '"unknown stream"' -X POST -H "X-Ovmail-Token: $token" "$base/window/open?window=main&instance=i1&stream=S1"

# The event stream: the token of the query.
check events-no-token 403 '"Forbidden"' "$base/events"
check events-wrong-token 403 '"Forbidden"' "$base/events?token=nope"
check events-near-token 403 '"Forbidden"' "$base/events?token=$near_token"
check events-post 403 '"Forbidden"' -X POST "$events" -d '{}'

# Page events: a name the stream could not carry, JSON that is not JSON, a body past its cap.
check emit-bad-name 400 '"invalid event name"' "${ipc[@]}" "$base/emit/bad.name" -d '{}'
check emit-long-name 400 '"invalid event name"' "${ipc[@]}" "$base/emit/$(printf 'a%.0s' {1..65})" -d '{}'
check emit-bad-json 400 '"invalid JSON payload"' "${ipc[@]}" "$base/emit/mail-changed" -d '{"a":'
check emit-trailing-text 400 '"invalid JSON payload"' "${ipc[@]}" "$base/emit/mail-changed" -d '{} x'
head -c 70000 /dev/zero | tr '\0' ' ' >"$work/large"
check emit-too-large 413 '"Body too large"' "${ipc[@]}" "$base/emit/mail-changed" --data-binary "@$work/large"
# The cap is 64 KiB exactly: a JSON text of that size passes, one byte more does not.
{ printf '"'; head -c 65534 /dev/zero | tr '\0' 'x'; printf '"'; } >"$work/at-cap"
check emit-at-cap 200 'null' "${ipc[@]}" "$base/emit/large-test" --data-binary "@$work/at-cap"
{ printf '"'; head -c 65535 /dev/zero | tr '\0' 'x'; printf '"'; } >"$work/past-cap"
check emit-past-cap 413 '"Body too large"' "${ipc[@]}" "$base/emit/large-test" --data-binary "@$work/past-cap"
check emit-no-token 403 '"Forbidden"' -X POST "$base/emit/mail-changed" -d '{}'

check page 200 '' "$base/"
check missing-file 404 'Not found' "$base/assets/nothing.js"
# HEAD: the header of a GET, its length included, and no body, on the page's origin and on the
# message frames' own (the page names it).
frame_origin=$(curl -s --max-time 60 "$base/" |
  sed -n 's|.*<meta name="ovmail-frame" content="\(http://127\.0\.0\.1:[0-9]*\)".*|\1|p')
[ -n "$frame_origin" ] && pass || fail "page: no frame origin"
for target in "$base/" "$frame_origin/frame.html"; do
  length=$(curl -s --max-time 60 "$target" | wc -c)
  head_answer=$(curl -s -i -I --max-time 60 "$target" | tr -d '\r')
  grep -qx "Content-Length: $length" <<<"$head_answer" && pass ||
    fail "head $target: no length $length in $head_answer"
  # On the wire: nothing after the header's blank line.
  after_header=$(/usr/bin/python3 - "$target" <<'PY'
import socket, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
sock = socket.create_connection((url.hostname, url.port), timeout=60)
sock.sendall(f"HEAD {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\nConnection: close\r\n\r\n".encode())
data = b""
while chunk := sock.recv(65536):
    data += chunk
print(len(data.split(b"\r\n\r\n", 1)[1]) if b"\r\n\r\n" in data else "no header")
PY
  )
  expect "head-no-body $target" 0 "$after_header"
done
if curl -s --max-time 60 "$base/" | grep -q '<div id="root"></div>'; then pass; else
  fail "page: no root element"
fi

# An event emitted while a page listens reaches it once, as a named server-sent event. The
# stream says ": connected" first; the second event marks the end of what is compared.
curl -s -N --max-time 60 "$events" >"$work/events" &
listener=$!
wait_line "$work/events" '^: connected$' >/dev/null || fail "events: the stream did not open"
check emit 200 'null' "${ipc[@]}" "$base/emit/mail-changed" -d '{"account":"a","folder":"INBOX","newMessages":0}'
check emit-end 200 'null' "${ipc[@]}" "$base/emit/end-of-test" -d 'null'
wait_line "$work/events" '^event: end-of-test$' >/dev/null || fail "events: no end-of-test event"
kill $listener 2>/dev/null
wait $listener 2>/dev/null
expect events-count 1 "$(grep -c '^event: mail-changed$' "$work/events")"
grep -qx 'data: {"account":"a","folder":"INBOX","newMessages":0}' "$work/events" && pass ||
  fail "events: $(cat "$work/events")"

finish
