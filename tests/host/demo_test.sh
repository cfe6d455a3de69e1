#!/usr/bin/env bash
# scripts/demo in web-host mode: the address it prints serves the sample account's folders and
# messages, and Ctrl+C (SIGINT to its process group) leaves nothing it started behind: no
# process of its session, no Dovecot, no temporary folder.
set -uo pipefail
demo=$1
build_dir=$2
source "$(dirname "$0")/../support/webhost.sh"
tmp=$(mktemp -d)
chmod 755 "$tmp"
out=$tmp/out
demo_pid=
# A process that ended but whose parent (a subreaper such as ctest) has not reaped it yet is
# not running.
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}
cleanup() {
  [ -n "$demo_pid" ] && kill -KILL -- "-$demo_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Its own session and process group, as a terminal gives it; its temporary folder inside ours.
mkdir "$tmp/t"
TMPDIR=$tmp/t OVMAIL_NO_BUILD=1 OVMAIL_BUILD_DIR=$build_dir setsid bash "$demo" --web \
  >"$out" 2>"$tmp/err" </dev/null &
demo_pid=$!
if ! address=$(wait_line "$out" '^http://127\.0\.0\.1:[0-9]+/\?token='); then
  fail "no address printed: $(head -c 800 "$tmp/err")"
  finish
  exit 1
fi
base=${address%%/?token=*}
token=${address##*token=}
master_pid=$(cat "$tmp"/t/orvelo-demo-*/dovecot/base/master.pid 2>/dev/null)
[ -n "$master_pid" ] && running "$master_pid" && pass || fail "no running Dovecot"

py=/usr/bin/python3
accounts=$(ipc accounts '{}')
id=$("$py" -c 'import json,sys; a=json.loads(sys.argv[1]); print(a[0]["id"] if len(a) == 1 else "")' \
  "$accounts")
[ -n "$id" ] && pass || fail "one account wanted: $accounts"
folders=$(ipc folders "{\"account\":\"$id\"}")
"$py" -c '
import json, sys
folders = json.loads(sys.argv[1])
roles = {f["role"] for f in folders if f["role"]}
names = {f["name"] for f in folders}
ok = {"inbox", "sent", "drafts", "trash", "junk", "archive"} <= roles and \
     {"Clients", "Acme", "Voyages été"} <= names
sys.exit(0 if ok else 1)' "$folders" && pass || fail "folders: $folders"
messages=$(ipc messages "{\"account\":\"$id\",\"folder\":\"INBOX\"}")
"$py" -c '
import json, sys
m = json.loads(sys.argv[1])
ok = len(m) == 150 and any(x["hasAttachment"] for x in m) and any(not x["seen"] for x in m) \
     and any(any(ord(c) > 127 for c in x["subject"]) for x in m)
sys.exit(0 if ok else 1)' "$messages" && pass || fail "messages: $(head -c 400 <<<"$messages")"

# Ctrl+C: the terminal signals the whole foreground group.
kill -INT -- "-$demo_pid"
ended=0
for _ in $(seq 600); do
  kill -0 "$demo_pid" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
expect "the demo ended on SIGINT" 1 "$ended"
wait "$demo_pid" 2>/dev/null
left=$(ps -e -o sid=,stat=,pid=,args= | awk -v sid="$demo_pid" '$1 == sid && $2 !~ /^Z/')
expect "processes left in its session" "" "$left"
if [ -n "$master_pid" ] && running "$master_pid"; then
  fail "Dovecot still runs ($master_pid): $(tail -c 600 "$tmp/err")"
else
  pass
fi
expect "files left in its temporary folder" "" "$(ls -A "$tmp/t")"
demo_pid=
finish
