#!/usr/bin/env bash
# The page's speed in the desktop program itself (WebKitGTK, in a private X server), under each
# setting of JavaScriptCore's compilers, in the same run: from the program's start to the main
# window's first rows painted (its list cached by an earlier start), a click on a folder to its
# rows painted (the first from the server, then the median of twenty clicks between two
# remembered lists), filtering 10,000 rows with the list's test, and a character typed in a
# composer to the editor's update. Medians of RUNS starts a setting, the settings alternated.
# Usage: bench/desktop_speed.sh [BUILD_DIR] [RUNS]
#
# Measured on the shared 8-core build machine (busy: only the ratios count), medians of 5:
#   figure (ms)          interpreter  baseline JIT  full JIT  interp./full
#   start_to_rows_ms         2567.4       1822.8     1787.7      1.44
#   click_first                51.0         71.0       41.0      1.24
#   click_again                39.0         26.0       35.0      1.11
#   filter_10000_ms             4.9          3.6        3.7      1.32
#   typed_char_ms               9.6          8.3        8.8      1.09
# The program keeps the baseline compiler (src/host/gtk/page_window.cpp): as fast as every
# compiler here, 5 MB lighter (bench/desktop_memory.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rows=150
. "$here/desktop_mailbox.sh"
runs=${2:-3}
"$testmail" folder "$server" anne Archives >/dev/null || fail "no second folder"
"$testmail" messages "$server" anne Archives --count "$rows" --subject "Dossier" >/dev/null ||
  fail "no messages in the second folder"

# One start that fills the caches (the inbox's list on disk), as a user's earlier start would.
show_main_window
kill "$program" 2>/dev/null
wait "$program" 2>/dev/null
program=

# The settings compared: the interpreter only, the baseline compiler, and every compiler.
settings=("JSC_useJIT=0" "JSC_useDFGJIT=0 JSC_useFTLJIT=0" "JSC_useJIT=1")
names=("interpreter" "baseline JIT" "full JIT")
declare -A figures
for run in $(seq "$runs"); do
  for i in "${!settings[@]}"; do
    line=$(env ${settings[$i]} "$driver" speed Archives 2>"$work/speed.log" | tail -n 1)
    [ -n "$line" ] || { cat "$work/speed.log" >&2; fail "no figures (${names[$i]})"; }
    figures[$i]+="$line"$'\n'
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() {  # SETTING FIELD: the median of one figure over the runs
  printf '%s' "${figures[$1]}" | /usr/bin/python3 -c '
import json, sys
field = sys.argv[1]
for line in sys.stdin:
    if not line.strip():
        continue
    value = json.loads(line)
    if field == "click_first":
        print(value["folder_click"][0])
    elif field == "click_again":
        print(value["folder_click"][1])
    else:
        print(value[field])' "$2" | median
}
printf '%-34s' "figure (ms, median of $runs)"
for name in "${names[@]}"; do printf '%14s' "$name"; done
printf '%14s\n' "interp./full"
for field in start_to_rows_ms click_first click_again filter_10000_ms typed_char_ms; do
  printf '%-34s' "$field"
  values=()
  for i in "${!settings[@]}"; do
    value=$(column "$i" "$field")
    values+=("$value")
    printf '%14.2f' "$value"
  done
  printf '%14.2f\n' "$(echo "${values[0]} / ${values[2]}" | bc -l)"
done
