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
py=/usr/bin/python3

check() {  # command args-json condition-python [wanted-status]: the answer is `a`
  local answer
  answer=$(ipc "$1" "$2" "${4:-200}")
  if "$py" -c "import json,sys; a=json.loads(sys.argv[1]); sys.exit(0 if ($3) else 1)" "$answer"; then
    pass
  else
    fail "$1 $2: $answer"
  fi
}

started=$("$testmail" start "$server" --hierarchy inbox-dot --special-use 'Trash=\Trash') || {
  fail "dovecot did not start"; finish; exit 1; }
imap_port=$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$started")
must "$testmail" user "$server" me pw
for folder in INBOX.Trash INBOX.Clients; do must "$testmail" folder "$server" me "$folder"; done
must "$testmail" messages "$server" me INBOX --count 100 --subject 'Réunion'

mkdir -p "$work/home"
start_webhost "$webhost" HOME="$work/home" SSL_CERT_FILE="$server/ca.pem"
form=$("$py" -c 'import json,sys; print(json.dumps({"id":"","name":"Perso","email":"me@example.org","displayName":"Moi","username":"me","password":"pw","imapHost":"localhost","imapPort":int(sys.argv[1]),"imapSsl":True,"smtpHost":"localhost","smtpPort":465,"smtpSecurity":"SSL","signature":"","colorIndex":0}))' "$imap_port")
id=$(ipc account_save "{\"account\":$form}" | "$py" -c 'import json,sys; print(json.load(sys.stdin))')
a="\"account\":\"$id\""

check folders "{$a}" \
  "len(a) == 3"
check set_flags "{$a,\"folder\":\"INBOX\",\"uids\":[99,98],\"flag\":\"flagged\",\"on\":true}" \
  "a is None"
check set_flags "{$a,\"folder\":\"INBOX\",\"uids\":[99],\"flag\":\"Seen\",\"on\":true}" \
  "a == 'Drapeau inconnu'" 400
check search "{$a,\"folder\":\"INBOX\",\"text\":\"Réunion 9\"}" \
  "[m['uid'] for m in a] == [99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 9] and a[0]['flagged'] and list(a[0])[0] == 'uid'"
check search_all "{\"text\":\"Réunion 9\"}" \
  "len(a) == 11 and list(a[0])[:3] == ['account', 'folder', 'uid'] and a[0]['folder'] == 'INBOX'"
check folder_create "{$a,\"name\":\"Été\",\"parent\":\"INBOX.Clients\"}" \
  "a == 'INBOX.Clients.&AMk-t&AOk-'"
check move_messages "{$a,\"folder\":\"INBOX\",\"uids\":[1,2],\"target\":\"INBOX.Clients.&AMk-t&AOk-\"}" \
  "a is None"
check delete_messages "{$a,\"folder\":\"INBOX\",\"uids\":[3]}" \
  "a is None"
check folders "{$a}" \
  "[(f['path'], f['name'], f['unread']) for f in a if f['path'].startswith('INBOX.Clients.')] == [('INBOX.Clients.&AMk-t&AOk-', 'Été', 2)]"
check folder_trash_all "{$a,\"folder\":\"INBOX.Clients.&AMk-t&AOk-\"}" \
  "a == 2"
check folder_empty "{$a,\"folder\":\"INBOX.Trash\"}" \
  "a == 3"
check folder_mark_read "{$a,\"folder\":\"INBOX\"}" \
  "a is None"
check sort_sender "{$a,\"address\":\"Nobody@Nowhere.fr \",\"folderName\":\"Tri\"}" \
  "a == 0"
check block_sender "{$a,\"address\":\"paul\",\"domain\":true}" \
  "a == \"Adresse de l'expéditeur invalide\"" 400
check rules_log "{}" \
  "len(a) == 1 and a[0].endswith('  rangement : nobody@nowhere.fr -> « Tri » · 0 message(s)')"
check folder_merge "{$a,\"path\":\"INBOX.Tri\",\"role\":\"trash\"}" \
  "a == 0"
check folder_rename "{$a,\"path\":\"INBOX.Clients\",\"name\":\"Clientèle\"}" \
  "a == 'INBOX.Client&AOg-le'"
check folder_delete "{$a,\"path\":\"INBOX.Client&AOg-le.&AMk-t&AOk-\"}" \
  "a is None"

finish
