#!/usr/bin/env bash
# The settings store through the loopback web host: secrets never leave the back-end, the
# files on disk, account deletion that cannot reach outside an account's cache, autostart.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
home=$(mktemp -d)
answers=$(mktemp)
start_webhost "$webhost" HOME="$home" XDG_CONFIG_HOME="$home/config"
trap 'stop_webhost $webhost_pid; rm -rf "$home" "$answers"' EXIT
data=$home/.ovmail
# Calls a command (a status other than 200 fails); prints the answer and keeps it with all the
# others.
call() {
  local answer
  answer=$(ipc "$1" "$2")
  printf '%s\n' "$answer" >>"$answers"
  printf '%s' "$answer"
}

password='Tr3s-s3cret! é'
form() {  # id password
  jq -cn --arg id "$1" --arg pw "$2" '{account: {id: $id, name: "Travail", email: "moi@x.fr",
    password: $pw, imapHost: "imap.x.fr", imapPort: 993, imapSsl: true, smtpHost: "smtp.x.fr",
    smtpPort: 465, smtpSecurity: "SSL", signature: "", colorIndex: -1}}'
}

id=$(call account_save "$(form '' "$password")" | jq -r .)
[[ $id =~ ^[0-9]{19}$ ]] && pass || fail "account_save: id $id"
view=$(call settings_get '{}')
expect settings-password '""' "$(jq -c '.accounts[0].password' <<<"$view")"
expect settings-has-password '[true]' "$(jq -c .hasPassword <<<"$view")"
expect settings-id "\"$id\"" "$(jq -c '.accounts[0].id' <<<"$view")"
expect accounts "[\"$id\"]" "$(call accounts '{}' | jq -c 'map(.id)')"
# Saving again without a password keeps the sealed one.
call account_save "$(form "$id" '')" >/dev/null
call accounts_order "{\"ids\":[\"$id\"]}" >/dev/null
call ai_settings_save '{"ai":["claude","  cle-claude  ","","","","","",""]}' >/dev/null
expect ai-has-key true "$(call settings_get '{}' | jq -c .ai.hasClaudeKey)"

settings=$data/ovmail2/settings.json
sealed=$(jq -r '.accounts[0].password' "$settings")
sealed_key=$(jq -r '.aiClaudeKey' "$settings")
[ -n "$sealed" ] && [ "$sealed" != "$password" ] && pass || fail "settings.json: password $sealed"
[ -n "$sealed_key" ] && pass || fail "settings.json: no sealed key"
for secret in "$password" "cle-claude"; do
  if grep -qF -- "$secret" "$settings"; then fail "settings.json holds $secret"; else pass; fi
done
for secret in "$password" "$sealed" "cle-claude" "$sealed_key"; do
  if grep -qF -- "$secret" "$answers"; then fail "an answer holds $secret"; else pass; fi
done
expect key-mode 600 "$(stat -c %a "$data/secret.key")"
expect key-length 44 "$(tr -d '\n' <"$data/secret.key" | wc -c)"

# A save killed between creating and renaming its temporary file leaves it behind (a copy of
# the sealed passwords); the next start removes those files and keeps the settings and the key.
kill -9 "$webhost_pid"
wait "$webhost_pid" 2>/dev/null
settings_sum=$(sha256sum <"$settings")
key_sum=$(sha256sum <"$data/secret.key")
leftovers=("$data/ovmail2/.settings.json.tmp-Ab12Cd" "$data/.secret.key-Qw34Er"
  "$data/.secret.key.tmp-Zx56Cv" "$data/ovmail2/cache/$id/messages/.INBOX-5.eml.tmp-a1b2c3")
mkdir -p "$data/ovmail2/cache/$id/messages"
for file in "${leftovers[@]}"; do cp "$settings" "$file"; done
# A cached list under the older naming, which "Clients/Acme" and "Clients Acme" shared, in a data
# folder that the older program left (no mark of the renaming yet).
mkdir -p "$data/ovmail2/cache/$id/listes"
echo '[]' >"$data/ovmail2/cache/$id/listes/Clients_Acme.json"
rm -f "$data/ovmail2/cache/noms-uniques"
start_webhost "$webhost" HOME="$home" XDG_CONFIG_HOME="$home/config"
expect restarted-has-password '[true]' "$(call settings_get '{}' | jq -c .hasPassword)"
for file in "${leftovers[@]}"; do [ ! -e "$file" ] && pass || fail "left after the start: $file"; done
[ ! -e "$data/ovmail2/cache/$id/listes/Clients_Acme.json" ] && pass ||
  fail "a cached list named the older way is left after the start"
# Each removal is told in the log file of the data folder, by name, never by content.
log_file="$data/ovmail2/ovmail.log"
expect log-mode 600 "$(stat -c %a "$log_file" 2>/dev/null)"
for file in "${leftovers[@]}"; do
  grep -qF -- "removed a temporary file left by an earlier run: $(basename "$file")" "$log_file" \
    && pass || fail "not in the log: $(basename "$file")"
done
for secret in "$password" "cle-claude"; do
  if grep -qF -- "$secret" "$log_file"; then fail "the log holds $secret"; else pass; fi
done
expect settings-unchanged "$settings_sum" "$(sha256sum <"$settings")"
expect key-unchanged "$key_sum" "$(sha256sum <"$data/secret.key")"
rm -rf "$data/ovmail2/cache/$id"

# Identifiers that would name the cache root or a folder above it remove nothing, even for a
# stored account.
for folder in "$id" other; do
  mkdir -p "$data/ovmail2/cache/$folder"
  echo '[]' >"$data/ovmail2/cache/$folder/dossiers.json"
done
expect save-dot '"."' "$(call account_save "$(form . "$password")")"
expect save-dot-dot '".."' "$(call account_save "$(form .. "$password")")"
expect accounts-with-dots "[\"$id\",\".\",\"..\"]" "$(call accounts '{}' | jq -c 'map(.id)')"
for bad in '' . ..; do
  expect "delete '$bad'" null "$(call account_delete "$(jq -cn --arg id "$bad" '{id: $id}')")"
  [ -f "$settings" ] && pass || fail "delete '$bad': settings.json gone"
  for folder in "$id" other; do
    [ -f "$data/ovmail2/cache/$folder/dossiers.json" ] && pass ||
      fail "delete '$bad': cache $folder gone"
  done
done
expect delete-account null "$(call account_delete "{\"id\":\"$id\"}")"
[ ! -e "$data/ovmail2/cache/$id" ] && pass || fail "the deleted account's cache is still there"
[ -f "$data/ovmail2/cache/other/dossiers.json" ] && pass || fail "another cache went"
expect accounts-left '[]' "$(call accounts '{}' | jq -c 'map(.id)')"

# Start with the session: an XDG autostart entry that launches the program hidden.
entry=$home/config/autostart/fr.orvelo.mail2.desktop
expect autostart-off false "$(call autostart_get '{}')"
expect autostart-set null "$(call autostart_set '{"on":true}')"
expect autostart-on true "$(call autostart_get '{}')"
grep -qE '^Exec=".*/orvelo-mail" --minimized$' "$entry" && pass || fail "entry: $(cat "$entry")"
expect autostart-unset null "$(call autostart_set '{"on":false}')"
[ ! -e "$entry" ] && pass || fail "entry still there"
expect autostart-off-again false "$(call autostart_get '{}')"

finish
