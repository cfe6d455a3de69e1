#!/usr/bin/env bash
# The folder tree, the message lists and one message through the loopback web host, against a
# private Dovecot of each hierarchy style: what the page receives, then the same from the cache
# alone.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
testmail=$2
fixtures=$(cd "$(dirname "$0")/../fixtures/mime" && pwd)
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do stop_webhost "$pid"; done
  for server in "$work"/dovecot-*; do [ -d "$server" ] && "$testmail" stop "$server" >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT
py=/usr/bin/python3

expect_json() {  # name condition-python answer-file
  if "$py" -c "import json,sys; a=json.load(open(sys.argv[1])); sys.exit(0 if ($2) else 1)" "$3"; then
    pass
  else
    fail "$1: $(head -c 600 "$3")"
  fi
}

run_style() {  # hierarchy prefix
  local style=$1 prefix=$2
  local server="$work/dovecot-$style" home="$work/home-$style"
  mkdir -p "$home"
  local started
  started=$("$testmail" start "$server" --hierarchy "$style" --special-use 'Sent=\Sent') || {
    fail "$style: dovecot did not start"; return; }
  local imap_port
  imap_port=$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$started")
  must "$testmail" user "$server" me 'pw"\x'
  for folder in Sent Drafts Trash Clients Clients${3}Acme; do
    must "$testmail" folder "$server" me "$prefix$folder"
  done
  must "$testmail" messages "$server" me INBOX --count 1000 --subject 'Réunion'
  must "$testmail" messages "$server" me "${prefix}Clients${3}Acme" --count 2
  must "$testmail" messages "$server" me "${prefix}Drafts" --eml "$fixtures/related_cid_twice.eml" \
    --flags S

  start_webhost "$webhost" HOME="$home" SSL_CERT_FILE="$server/ca.pem"
  pids+=("$webhost_pid")
  call() {  # command body output; a status other than 200 fails
    ipc "$1" "$2" >"$3"
  }

  local form
  form=$("$py" -c 'import json,sys; print(json.dumps({"id":"","name":"Perso","email":"me@example.org","displayName":"Moi","username":"me","password":"pw\"\\x","imapHost":"localhost","imapPort":int(sys.argv[1]),"imapSsl":True,"smtpHost":"localhost","smtpPort":465,"smtpSecurity":"SSL","signature":"","colorIndex":0}))' "$imap_port")
  call account_save "{\"account\":$form}" "$work/id.json"
  local id
  id=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1])))' "$work/id.json")

  call folders "{\"account\":\"$id\"}" "$work/folders-$style.json"
  expect_json "$style folders" "[(f['path'],f['name'],f['depth'],f['role'],f['unread'],f['duplicateOf']) for f in a] == [
      ('INBOX','Boîte de réception',0,'inbox',1000,''),
      ('${prefix}Drafts','Brouillons',0,'drafts',0,''),
      ('${prefix}Sent','Envoyés',0,'sent',0,''),
      ('${prefix}Trash','Corbeille',0,'trash',0,''),
      ('${prefix}Clients','Clients',0,'',0,''),
      ('${prefix}Clients${3}Acme','Acme',1,'',2,'')]" "$work/folders-$style.json"

  call messages "{\"account\":\"$id\",\"folder\":\"INBOX\"}" "$work/messages-$style.json"
  expect_json "$style messages" "len(a) == 150 and a[0]['uid'] == 1000 and a[-1]['uid'] == 851 and
      a[0]['subject'] == 'Réunion 1000' and list(a[0].keys()) == ['uid','subject','fromName','fromAddress','date','seen','flagged','answered','size','to','hasAttachment','category']
      and all(x['date'] > y['date'] for x, y in zip(a, a[1:]))" "$work/messages-$style.json"

  # A stored message answers its view, the one its fixture's golden file holds.
  call message "{\"account\":\"$id\",\"folder\":\"${prefix}Drafts\",\"uid\":1}" \
    "$work/message-$style.json"
  expect_json "$style message" "json.dumps(a) == json.dumps(json.load(open('$fixtures/related_cid_twice.json')))" \
    "$work/message-$style.json"

  must "$testmail" stop "$server"
  call cached_messages "{\"account\":\"$id\",\"folder\":\"INBOX\"}" "$work/cached-$style.json"
  cmp -s "$work/cached-$style.json" "$work/messages-$style.json" && pass ||
    fail "$style cached_messages differs from messages"
  call cached_folders "{\"account\":\"$id\"}" "$work/cached-folders-$style.json"
  cmp -s "$work/cached-folders-$style.json" "$work/folders-$style.json" && pass ||
    fail "$style cached_folders differs from folders"
}

run_style slash "" /
run_style inbox-dot "INBOX." .

finish
