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
failures=0 passed=0
py=/usr/bin/python3

expect() {  # name condition-python answer-file
  if "$py" -c "import json,sys; a=json.load(open(sys.argv[1])); sys.exit(0 if ($2) else 1)" "$3"; then
    passed=$((passed + 1))
  else
    echo "FAIL $1: $(head -c 600 "$3")"
    failures=$((failures + 1))
  fi
}

run_style() {  # hierarchy prefix
  local style=$1 prefix=$2
  local server="$work/dovecot-$style" home="$work/home-$style"
  mkdir -p "$home"
  local started
  started=$("$testmail" start "$server" --hierarchy "$style" --special-use 'Sent=\Sent') || {
    echo "FAIL $style: dovecot did not start"; failures=$((failures + 1)); return; }
  local imap_port
  imap_port=$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$started")
  "$testmail" user "$server" me 'pw"\x' >/dev/null
  for folder in Sent Drafts Trash Clients Clients${3}Acme; do
    "$testmail" folder "$server" me "$prefix$folder" >/dev/null
  done
  "$testmail" messages "$server" me INBOX --count 1000 --subject 'Réunion' >/dev/null
  "$testmail" messages "$server" me "${prefix}Clients${3}Acme" --count 2 >/dev/null
  "$testmail" messages "$server" me "${prefix}Drafts" --eml "$fixtures/related_cid_twice.eml" \
    --flags S >/dev/null

  start_webhost "$webhost" HOME="$home" SSL_CERT_FILE="$server/ca.pem"
  pids+=("$webhost_pid")
  call() {  # command body output
    curl -s -o "$3" -w '%{http_code}' -X POST -H "X-Ovmail-Token: $token" \
      -H 'Content-Type: application/json' "$base/ipc/$1" -d "$2"
  }

  local form
  form=$("$py" -c 'import json,sys; print(json.dumps({"id":"","name":"Perso","email":"me@example.org","displayName":"Moi","username":"me","password":"pw\"\\x","imapHost":"localhost","imapPort":int(sys.argv[1]),"imapSsl":True,"smtpHost":"localhost","smtpPort":465,"smtpSecurity":"SSL","signature":"","colorIndex":0}))' "$imap_port")
  call account_save "{\"account\":$form}" "$work/id.json" >/dev/null
  local id
  id=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1])))' "$work/id.json")

  call folders "{\"account\":\"$id\"}" "$work/folders-$style.json" >/dev/null
  expect "$style folders" "[(f['path'],f['name'],f['depth'],f['role'],f['unread'],f['duplicateOf']) for f in a] == [
      ('INBOX','Boîte de réception',0,'inbox',1000,''),
      ('${prefix}Drafts','Brouillons',0,'drafts',0,''),
      ('${prefix}Sent','Envoyés',0,'sent',0,''),
      ('${prefix}Trash','Corbeille',0,'trash',0,''),
      ('${prefix}Clients','Clients',0,'',0,''),
      ('${prefix}Clients${3}Acme','Acme',1,'',2,'')]" "$work/folders-$style.json"

  call messages "{\"account\":\"$id\",\"folder\":\"INBOX\"}" "$work/messages-$style.json" >/dev/null
  expect "$style messages" "len(a) == 150 and a[0]['uid'] == 1000 and a[-1]['uid'] == 851 and
      a[0]['subject'] == 'Réunion 1000' and list(a[0].keys()) == ['uid','subject','fromName','fromAddress','date','seen','flagged','answered','size','to','hasAttachment','category']
      and all(x['date'] > y['date'] for x, y in zip(a, a[1:]))" "$work/messages-$style.json"

  # A stored message answers its view, the one its fixture's golden file holds.
  call message "{\"account\":\"$id\",\"folder\":\"${prefix}Drafts\",\"uid\":1}" \
    "$work/message-$style.json" >/dev/null
  expect "$style message" "json.dumps(a) == json.dumps(json.load(open('$fixtures/related_cid_twice.json')))" \
    "$work/message-$style.json"

  "$testmail" stop "$server" >/dev/null
  call cached_messages "{\"account\":\"$id\",\"folder\":\"INBOX\"}" "$work/cached-$style.json" >/dev/null
  if cmp -s "$work/cached-$style.json" "$work/messages-$style.json"; then
    passed=$((passed + 1))
  else
    echo "FAIL $style cached_messages differs from messages"; failures=$((failures + 1))
  fi
  call cached_folders "{\"account\":\"$id\"}" "$work/cached-folders-$style.json" >/dev/null
  if cmp -s "$work/cached-folders-$style.json" "$work/folders-$style.json"; then
    passed=$((passed + 1))
  else
    echo "FAIL $style cached_folders differs from folders"; failures=$((failures + 1))
  fi
}

run_style slash "" /
run_style inbox-dot "INBOX." .

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
