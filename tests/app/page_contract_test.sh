#!/usr/bin/env bash
# The page's contract against the back-end's command table: the dump lists every command with
# the arguments its body reads, and the page's test compares its contract with that list.
# Usage: page_contract_test.sh COMMAND_TABLE_DUMP UI_DIR
set -euo pipefail
dump_tool=$1
ui_dir=$2
table=$(mktemp)
trap 'rm -f "$table"' EXIT
"$dump_tool" >"$table"
cd "$ui_dir"
OVMAIL_COMMAND_TABLE="$table" npx --no-install vitest run src/lib/contract.backend.test.ts --reporter=dot
