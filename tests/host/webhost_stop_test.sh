#!/usr/bin/env bash
# SIGTERM ends the web host cleanly within 10 s while a command waits on a server that never
# answers and many more queue behind it, and in the ordinary case with pages still connected.
# scripts/test runs it on the sanitized build too, where a clean end also means no report.
set -uo pipefail
webhost=$1
here=$(dirname "$0")
source "$here/../support/webhost.sh"
probe=(/usr/bin/python3 "$here/webhost_probe.py")
home=$(mktemp -d)
work=$(mktemp -d)
helpers=()
cleanup() {
  kill "${helpers[@]}" 2>/dev/null
  [ -n "${webhost_pid:-}" ] && stop_webhost "$webhost_pid"
  rm -rf "$home" "$work"
}
trap cleanup EXIT

# A server that takes the connection and never says a word.
"${probe[@]}" silent >"$work/silent" &
helpers+=($!)
silent_port=$(wait_line "$work/silent" '^[0-9]+$') || fail "the silent server did not start"

start_webhost "$webhost" HOME="$home"
form=$(jq -cn --argjson port "${silent_port:-1}" '{account: {id: "", name: "Muet", email: "m@x.fr",
  username: "m", password: "x", imapHost: "127.0.0.1", imapPort: $port, imapSsl: true,
  smtpHost: "127.0.0.1", smtpPort: 465, smtpSecurity: "SSL", signature: "", colorIndex: 0}}')
id=$(ipc account_save "$form" | jq -r .)
[ -n "$id" ] && pass || fail "account_save answered no id"

# One command reaches the server and waits on it; 599 more queue behind it (the host holds up
# to 1,024 open connections, or half the descriptor limit when that is lower).
args=$(jq -cn --arg id "$id" '{account: $id, folder: "INBOX"}')
"${probe[@]}" requests "$port" "$token" /ipc/messages "$args" 600 >"$work/sender" &
helpers+=($!)
expect queued "sent 600" "$(wait_line "$work/sender" '^sent ')"
expect running "taken 1" "$(wait_line "$work/silent" '^taken ')"
stop_cleanly "slow command"

# A search of every account whose server drops the connection in the middle of the search's
# pipeline, then takes the new connection and never answers its TLS handshake: the stop reaches
# that reconnect, and the host ends within 5 s without leaving a command behind.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"${probe[@]}" pipeline-drop "$work/cert.pem" "$work/key.pem" >"$work/dropper" &
helpers+=($!)
drop_port=$(wait_line "$work/dropper" '^[0-9]+$') || fail "the dropping server did not start"
start_webhost "$webhost" HOME="$home" SSL_CERT_FILE="$work/cert.pem"
form=$(jq -cn --argjson port "${drop_port:-1}" '{account: {id: "", name: "Coupé", email: "c@x.fr",
  username: "c", password: "x", imapHost: "127.0.0.1", imapPort: $port, imapSsl: true,
  smtpHost: "127.0.0.1", smtpPort: 465, smtpSecurity: "SSL", signature: "", colorIndex: 0}}')
ipc account_save "$form" >/dev/null
"${probe[@]}" requests "$port" "$token" /ipc/search_all '{"text":"devis"}' 1 >"$work/search" &
helpers+=($!)
expect "search sent" "sent 1" "$(wait_line "$work/search" '^sent ')"
expect "pipeline dropped" dropped "$(wait_line "$work/dropper" '^dropped$')"
expect "reconnect held" "muted 1" "$(wait_line "$work/dropper" '^muted ')"
stop_cleanly "reconnect" 5 'still running'

# With no command left, the host stops its pool and destroys everything in order: a page's
# event stream and kept-alive connections are simply closed.
start_webhost "$webhost" HOME="$home"
curl -s -N --max-time 120 "$base/events?token=$token" >"$work/events" &
listener=$!
wait_line "$work/events" '^: connected$' >/dev/null || fail "the event stream did not open"
"${probe[@]}" hold "$port" 3 >"$work/held" &
helpers+=($!)
expect held "held 3" "$(wait_line "$work/held" '^held ')"
ipc accounts '{}' >/dev/null
stop_cleanly "idle"
wait "$listener"
expect "event stream ended by the host" 0 "$?"

finish
