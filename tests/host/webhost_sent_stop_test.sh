#!/usr/bin/env bash
# SIGTERM to the web host right after "Message envoyé", its IMAP server 50 ms away each way: the
# host ends with the mail's Sent copy stored and its draft removed. With the server out of reach
# at the stop, the work waits in the data folder, said in the log, and the next start does it.
# Either way the host started again stores no second copy, and the mail was received once; two
# hosts started at once on the data folder that holds the work do it once.
set -uo pipefail
webhost=$1
testmail=$2
here=$(dirname "$0")
source "$here/../support/webhost.sh"
py=/usr/bin/python3
work=$(mktemp -d)
chmod 755 "$work"
helpers=()
cleanup() {
  kill "${helpers[@]}" 2>/dev/null
  [ -n "${webhost_pid:-}" ] && stop_webhost "$webhost_pid"
  "$testmail" stop "$work/dovecot" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

started=$("$testmail" start "$work/dovecot" --special-use 'Sent=\Sent' --special-use 'Drafts=\Drafts') ||
  { fail "dovecot did not start"; finish; exit 1; }
imap_port=$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$started")
"$py" "$here/delay_link.py" "$imap_port" 50 "$work/cut" >"$work/link" &
helpers+=($!)
link_port=$(wait_line "$work/link" '^[0-9]+$') || fail "the delaying link did not start"

stored() {  # user folder: the messages the server keeps there
  find "$work/dovecot/home/$1/Maildir/$2/new" "$work/dovecot/home/$1/Maildir/$2/cur" -type f \
    2>/dev/null | wc -l
}
kept() {  # home: the follow-ups waiting in its data folder
  find "$1/.ovmail" -name '*.record' 2>/dev/null | wc -l
}

run_case() {  # user cut(yes|no)
  local user=$1 cut=$2 home="$work/home-$1" smtp="$work/smtp-$1" smtp_input
  mkdir -p "$home" "$smtp"
  must "$testmail" user "$work/dovecot" "$user" secret
  for folder in Sent Drafts; do must "$testmail" folder "$work/dovecot" "$user" "$folder"; done
  # The server runs while its standard input stays open: a pipe this script holds.
  mkfifo "$smtp.in"
  "$py" "$here/../support/smtp_server.py" --mode plain --record "$smtp" --user "$user" --hold \
    <"$smtp.in" >"$smtp.out" &
  helpers+=($!)
  exec {smtp_input}>"$smtp.in"
  local smtp_port
  smtp_port=$(wait_line "$smtp.out" '^READY ' | cut -d' ' -f2)
  rm -f "$work/cut"

  start_webhost "$webhost" HOME="$home" SSL_CERT_FILE="$work/dovecot/ca.pem"
  local form id draft
  form=$(jq -cn --arg user "$user" --argjson imap "${link_port:-1}" --argjson smtp "${smtp_port:-1}" \
    '{account: {id: "", name: "Perso", email: ($user + "@example.org"), username: $user,
      password: "secret", imapHost: "localhost", imapPort: $imap, imapSsl: true,
      smtpHost: "localhost", smtpPort: $smtp, smtpSecurity: "NONE", signature: "", colorIndex: 0}}')
  id=$(ipc account_save "$form" | jq -r .)
  draft=$(jq -cn --arg id "$id" --arg mid "<$user@orvelo-mail>" '{draft: {account: $id,
    to: ["a@example.net"], cc: [], bcc: [], subject: "Objet", html: "<p>Bonjour</p>",
    attachments: [], messageId: $mid}}')
  expect "$user: draft saved" null "$(ipc save_draft "$draft")"
  expect "$user: one draft" 1 "$(stored "$user" Drafts)"

  # The link is cut while the SMTP server holds the mail: before any step of the follow-up.
  ipc send_mail "$draft" >"$work/answer-$user" &
  local sender=$!
  for _ in $(seq 600); do
    [ -e "$smtp/holding" ] && break
    sleep 0.1
  done
  [ -e "$smtp/holding" ] || fail "$user: the SMTP server got nothing"
  [ "$cut" = yes ] && touch "$work/cut"
  touch "$smtp/release"
  wait "$sender"
  expect "$user: answer" null "$(cat "$work/answer-$user")"
  stop_cleanly "$user: stopped after the answer" 30
  expect "$user: received once" 1 "$(find "$smtp" -name '*.eml' | wc -l)"
  if [ "$cut" = yes ]; then
    expect "$user: no Sent copy yet" 0 "$(stored "$user" Sent)"
    expect "$user: the draft still there" 1 "$(stored "$user" Drafts)"
    expect "$user: the work kept" 1 "$(kept "$home")"
    grep -q 'kept for the next start' "$webhost_log" && pass ||
      fail "$user: the log does not say what was kept: $(head -c 2000 "$webhost_log")"
    rm -f "$work/cut"
  else
    expect "$user: one Sent copy" 1 "$(stored "$user" Sent)"
    expect "$user: no draft" 0 "$(stored "$user" Drafts)"
    expect "$user: nothing kept" 0 "$(kept "$home")"
  fi

  if [ "$cut" = yes ]; then
    # Two hosts started at once on the data folder that holds the work: one of them does it.
    local pids=() n
    for n in 1 2; do
      env HOME="$home" SSL_CERT_FILE="$work/dovecot/ca.pem" "$webhost" --port 0 \
        >"$work/again-$user-$n.out" 2>"$work/again-$user-$n.log" &
      pids+=($!)
    done
    for _ in $(seq 600); do
      [ "$(kept "$home")" = 0 ] && break
      sleep 0.1
    done
    for n in 0 1; do kill -TERM "${pids[$n]}"; done
    for n in 0 1; do
      wait "${pids[$n]}"
      expect "$user: host $n started again: exit code" 0 "$?"
    done
    expect "$user: hosts that did the work" 1 \
      "$(grep -l "after send of <$user@orvelo-mail> done" "$work/again-$user-"*.log | wc -l)"
  else
    start_webhost "$webhost" HOME="$home" SSL_CERT_FILE="$work/dovecot/ca.pem"
    for _ in $(seq 600); do
      [ "$(kept "$home")" = 0 ] && break
      sleep 0.1
    done
    stop_cleanly "$user: started again" 30
  fi
  expect "$user: one Sent copy in the end" 1 "$(stored "$user" Sent)"
  expect "$user: no draft in the end" 0 "$(stored "$user" Drafts)"
  expect "$user: nothing kept in the end" 0 "$(kept "$home")"
  expect "$user: still received once" 1 "$(find "$smtp" -name '*.eml' | wc -l)"
  exec {smtp_input}>&-
}

run_case proche no
run_case coupe yes

finish
