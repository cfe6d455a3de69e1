#!/usr/bin/env bash
# The mailbox commands through the loopback web host against a private Dovecot with an
# "INBOX."-style tree: flags, search, search of every account, a folder with an accented name,
# moves, trashing, sender sorting, the rules log, and a refused address; each with the argument
# names the page sends.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
testmail=$2
work=$(mktemp -d)
chmod 755 "$work"
server="$work/dovecot"
cleanup() {
  [ -n "${webhost_pid:-}" ] && stop_webhost "$webhost_pid"
  [ -d "$server" ] && "$testmail" stop "$server" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0 passed=0
py=/usr/bin/python3

check() {  # name expected-status condition-python answer-file status
  if [ "$5" = "$2" ] && "$py" -c "import json,sys; a=json.load(open(sys.argv[1])); sys.exit(0 if ($3) else 1)" "$4"; then
    passed=$((passed + 1))
  else
    echo "FAIL $1 ($5): $(head -c 600 "$4")"
    failures=$((failures + 1))
  fi
}

started=$("$testmail" start "$server" --hierarchy inbox-dot --special-use 'Trash=\Trash') || {
  echo "FAIL: dovecot did not start"; exit 1; }
imap_port=$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$started")
"$testmail" user "$server" me pw >/dev/null
for folder in INBOX.Trash INBOX.Clients; do "$testmail" folder "$server" me "$folder" >/dev/null; done
"$testmail" messages "$server" me INBOX --count 100 --subject 'Réunion' >/dev/null

mkdir -p "$work/home"
start_webhost "$webhost" HOME="$work/home" SSL_CERT_FILE="$server/ca.pem"
call() {  # command body output -> status
  curl -s -o "$3" -w '%{http_code}' -X POST -H "X-Ovmail-Token: $token" \
    -H 'Content-Type: application/json' "$base/ipc/$1" -d "$2"
}
form=$("$py" -c 'import json,sys; print(json.dumps({"id":"","name":"Perso","email":"me@example.org","displayName":"Moi","username":"me","password":"pw","imapHost":"localhost","imapPort":int(sys.argv[1]),"imapSsl":True,"smtpHost":"localhost","smtpPort":465,"smtpSecurity":"SSL","signature":"","colorIndex":0}))' "$imap_port")
call account_save "{\"account\":$form}" "$work/id.json" >/dev/null
id=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1])))' "$work/id.json")
a="\"account\":\"$id\""
out="$work/answer.json"

status=$(call folders "{$a}" "$out")
check folders 200 "len(a) == 3" "$out" "$status"
status=$(call set_flags "{$a,\"folder\":\"INBOX\",\"uids\":[99,98],\"flag\":\"flagged\",\"on\":true}" "$out")
check set_flags 200 "a is None" "$out" "$status"
status=$(call set_flags "{$a,\"folder\":\"INBOX\",\"uids\":[99],\"flag\":\"Seen\",\"on\":true}" "$out")
check "set_flags, unknown flag" 400 "a == 'Drapeau inconnu'" "$out" "$status"
status=$(call search "{$a,\"folder\":\"INBOX\",\"text\":\"Réunion 9\"}" "$out")
check search 200 "[m['uid'] for m in a] == [99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 9] and a[0]['flagged'] and list(a[0])[0] == 'uid'" "$out" "$status"
status=$(call search_all "{\"text\":\"Réunion 9\"}" "$out")
check search_all 200 "len(a) == 11 and list(a[0])[:3] == ['account', 'folder', 'uid'] and a[0]['folder'] == 'INBOX'" "$out" "$status"
status=$(call folder_create "{$a,\"name\":\"Été\",\"parent\":\"INBOX.Clients\"}" "$out")
check folder_create 200 "a == 'INBOX.Clients.&AMk-t&AOk-'" "$out" "$status"
status=$(call move_messages "{$a,\"folder\":\"INBOX\",\"uids\":[1,2],\"target\":\"INBOX.Clients.&AMk-t&AOk-\"}" "$out")
check move_messages 200 "a is None" "$out" "$status"
status=$(call delete_messages "{$a,\"folder\":\"INBOX\",\"uids\":[3]}" "$out")
check delete_messages 200 "a is None" "$out" "$status"
status=$(call folders "{$a}" "$out")
check "folders after" 200 "[(f['path'], f['name'], f['unread']) for f in a if f['path'].startswith('INBOX.Clients.')] == [('INBOX.Clients.&AMk-t&AOk-', 'Été', 2)]" "$out" "$status"
status=$(call folder_trash_all "{$a,\"folder\":\"INBOX.Clients.&AMk-t&AOk-\"}" "$out")
check folder_trash_all 200 "a == 2" "$out" "$status"
status=$(call folder_empty "{$a,\"folder\":\"INBOX.Trash\"}" "$out")
check folder_empty 200 "a == 3" "$out" "$status"
status=$(call folder_mark_read "{$a,\"folder\":\"INBOX\"}" "$out")
check folder_mark_read 200 "a is None" "$out" "$status"
status=$(call sort_sender "{$a,\"address\":\"Nobody@Nowhere.fr \",\"folderName\":\"Tri\"}" "$out")
check sort_sender 200 "a == 0" "$out" "$status"
status=$(call block_sender "{$a,\"address\":\"paul\",\"domain\":true}" "$out")
check "block_sender, no domain" 400 "a == \"Adresse de l'expéditeur invalide\"" "$out" "$status"
status=$(call rules_log "{}" "$out")
check rules_log 200 "len(a) == 1 and a[0].endswith('  rangement : nobody@nowhere.fr -> « Tri » · 0 message(s)')" "$out" "$status"
status=$(call folder_merge "{$a,\"path\":\"INBOX.Tri\",\"role\":\"trash\"}" "$out")
check folder_merge 200 "a == 0" "$out" "$status"
status=$(call folder_rename "{$a,\"path\":\"INBOX.Clients\",\"name\":\"Clientèle\"}" "$out")
check folder_rename 200 "a == 'INBOX.Client&AOg-le'" "$out" "$status"
status=$(call folder_delete "{$a,\"path\":\"INBOX.Client&AOg-le.&AMk-t&AOk-\"}" "$out")
check folder_delete 200 "a is None" "$out" "$status"

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
