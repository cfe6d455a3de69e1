#!/usr/bin/env bash
# A backup of some thousands of messages, its program stopped (SIGTERM) at several points while
# a relay holds the server's answers still at a chosen byte: no temporary file is left, and the
# list of backups calls incomplete exactly the folders whose file is missing or holds fewer
# messages than the folder on the server, a backup that saved no folder included; a cancel at
# such a point keeps its part and the list says so; a later backup into the same root leaves no
# temporary file.
set -uo pipefail
webhost=$1
here=$(dirname "$0")
source "$here/../support/webhost.sh"
testmail=$2
py=/usr/bin/python3
work=$(mktemp -d)
chmod 755 "$work"
server="$work/dovecot"
helpers=()
cleanup() {
  kill "${helpers[@]}" 2>/dev/null
  [ -n "${webhost_pid:-}" ] && stop_webhost "$webhost_pid"
  [ -d "$server" ] && "$testmail" stop "$server" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

started=$("$testmail" start "$server") || { fail "dovecot did not start"; finish; exit 1; }
imap_port=$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$started")
must "$testmail" user "$server" me pw
must "$testmail" messages "$server" me INBOX --count 2500 --subject 'Boîte'
must "$testmail" messages "$server" me Archives --count 1500 --subject 'Archive'
# What the server will send, about: the messages' bytes.
total=$(du -sb "$server/home/me/Maildir" | cut -f1)

# start_relay BYTES: a relay to the server that freezes each connection after BYTES of answers.
start_relay() {
  "$py" "$here/webhost_probe.py" relay "$imap_port" "$1" >"$work/relay" &
  helpers+=($!)
  relay_port=$(wait_line "$work/relay" '^[0-9]+$') || fail "the relay did not start"
}

# start_host_on_relay: a web host of its own whose one account goes through the relay; sets
# id and events.
start_host_on_relay() {
  local home form
  home=$(mktemp -d -p "$work" home-XXXX)
  start_webhost "$webhost" HOME="$home" SSL_CERT_FILE="$server/ca.pem"
  form=$("$py" -c 'import json,sys; print(json.dumps({"id":"","name":"Moi","email":"me@example.org","username":"me","password":"pw","imapHost":"localhost","imapPort":int(sys.argv[1]),"imapSsl":True,"smtpHost":"localhost","smtpPort":465,"smtpSecurity":"SSL","signature":"","colorIndex":0}))' "$relay_port")
  id=$(ipc account_save "{\"account\":$form}" | "$py" -c 'import json,sys; print(json.load(sys.stdin))')
  events="$work/events-$RANDOM"
  curl -s -N --max-time 120 "$base/events?token=$token" >"$events" &
  helpers+=($!)
  wait_line "$events" '^: connected$' >/dev/null || fail "the event stream did not open"
}

# check_backups ROOT NAME [WANT-INCOMPLETE]: every folder of every backup under ROOT has an mbox
# file that holds its messages, or the list of backups names it as incomplete; with
# WANT-INCOMPLETE, the list must name that folder, and with "-" only those: a stop of the
# program is no cancel.
check_backups() {
  local dated listed verdict
  for dated in "$1"/ORVELO-Mail-*; do
    listed=$(ipc backup_list "$("$py" -c 'import json,sys; print(json.dumps({"root": sys.argv[1]}))' "$dated")")
    verdict=$("$py" - "$listed" "${3:-}" <<'EOF'
import json, os, sys
counts = {"INBOX.mbox": 2500, "Archives.mbox": 1500}
listed, wanted = json.loads(sys.argv[1]), sys.argv[2]
bad, named = [], set()
for entry in listed:
    named |= set(entry["incomplete"])
    for name, count in counts.items():
        held = 0
        if os.path.exists(os.path.join(entry["dir"], name)):
            with open(os.path.join(entry["dir"], name), "rb") as f:
                held = sum(1 for line in f if line.startswith(b"From "))
        if held < count and name[:-5] not in entry["incomplete"]:
            bad.append(f"{name} holds {held} of {count}")
        if wanted == "-" and held == count and name[:-5] in entry["incomplete"]:
            bad.append(f"{name} whole but listed as incomplete")
if wanted not in ("", "-") and wanted not in named:
    bad.append(f"{wanted} not listed as incomplete: {listed}")
print("; ".join(bad) or "ok")
EOF
)
    expect "$2: $(basename "$dated")" ok "$verdict"
  done
}

# Stops at about 10 %, 45 % and 80 % of the bytes: within the inbox, then within the archives.
for percent in 10 45 80; do
  start_relay $((total * percent / 100))
  start_host_on_relay
  ipc backup_start "{\"accounts\":[\"$id\"],\"dest\":\"$work/root\"}" >/dev/null
  wait_line "$work/relay" '^frozen$' >/dev/null || fail "stop at $percent %: the relay never froze"
  stop_cleanly "stop at $percent %"
  expect "stop at $percent %: temporary files" "" "$(find "$work/root" -name '.*.tmp-*')"
  # Another host, for the list of backups.
  start_webhost "$webhost" HOME="$(mktemp -d -p "$work" home-XXXX)"
  check_backups "$work/root" "stop at $percent %" -
  if [ "$percent" = 10 ]; then
    # Stopped before its first folder was whole: listed all the same, with no folder and both
    # named, so that the user learns the backup saved nothing.
    dated=$(ls -d "$work"/root/ORVELO-Mail-* | head -1)
    listed=$(ipc backup_list "$("$py" -c 'import json,sys; print(json.dumps({"root": sys.argv[1]}))' "$dated")")
    expect "stop at 10 %: a backup that saved nothing" \
      '[["me@example.org", 0, ["Archives", "INBOX"]]]' \
      "$("$py" -c 'import json,sys; print(json.dumps([[e["name"], e["folders"], e["incomplete"]] for e in json.loads(sys.argv[1])]))' "$listed")"
  fi
  stop_cleanly "list after the stop at $percent %"
  kill "${helpers[@]}" 2>/dev/null
  helpers=()
done

# The user's cancel at the same kind of point keeps the part, and the list says so.
start_relay $((total * 10 / 100))
start_host_on_relay
ipc backup_start "{\"accounts\":[\"$id\"],\"dest\":\"$work/cancel\"}" >/dev/null
wait_line "$work/relay" '^frozen$' >/dev/null || fail "cancel: the relay never froze"
ipc backup_cancel '{}' >/dev/null
expect "cancel: its end" 1 "$(wait_line "$events" '"finished":"Interrompue' | grep -c 'dans 1 dossier')"
first=$(ls "$work"/cancel/ORVELO-Mail-*/me@example.org/*.mbox | head -1)
check_backups "$work/cancel" "cancel" "$(basename "${first:-none.mbox}" .mbox)"

# A whole backup into the root of the stops: done, and no temporary file left anywhere.
kill "${helpers[@]}" 2>/dev/null
helpers=()
stop_cleanly "after the cancel"
start_relay $((total * 4))
start_host_on_relay
ipc backup_start "{\"accounts\":[\"$id\"],\"dest\":\"$work/root\"}" >/dev/null
expect "whole backup" 1 "$(wait_line "$events" '"finished":"4000 message' | wc -l)"
expect "temporary files" "" "$(find "$work/root" -name '.*.tmp-*')"
check_backups "$work/root" "whole backup" -
stop_cleanly "whole backup"

finish
