#!/usr/bin/env bash
# Page events nested far deeper than any page sends: each depth answers a clear error, the
# host lives and answers the next call.
set -uo pipefail
webhost=$1
source "$(dirname "$0")/../support/webhost.sh"
home=$(mktemp -d)
start_webhost "$webhost" HOME="$home"
trap 'stop_webhost $webhost_pid; rm -rf "$home"' EXIT

# depth, status, answer: past 64 KiB the body is refused before it is read.
while read -r depth status answer; do
  /usr/bin/python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.write("[" * n + "]" * n)' \
    "$depth" >"$home/nested.json"
  got=$(curl -s --max-time 60 -o "$home/answer" -w '%{http_code}' -X POST \
    -H "X-Ovmail-Token: $token" -H 'Content-Type: application/json' \
    --data-binary "@$home/nested.json" "$base/emit/nested")
  expect "depth $depth" "$status $answer" "$got $(cat "$home/answer")"
  expect "alive after depth $depth" '[]' "$(ipc accounts '{}')"
done <<'ROWS'
1000 400 "invalid JSON payload"
10000 400 "invalid JSON payload"
32000 400 "invalid JSON payload"
100000 413 "Body too large"
1000000 413 "Body too large"
ROWS

finish
