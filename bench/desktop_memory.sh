#!/usr/bin/env bash
# Memory of the desktop program in a private X server (Xvfb), its main window showing the 150
# messages of an account on a private Dovecot and the first of them in the reader: the
# proportional set size (Pss, /proc/PID/smaps_rollup) of the program and of every process it
# started (WebKit's web and network processes), each and summed, once the figures settle.
# The program is the one orvelo-mail runs, with a driver thread that fills and clicks the
# window (bench/desktop_memory_driver.cpp).
# Usage: bench/desktop_memory.sh [BUILD_DIR] [SECONDS_TO_SETTLE]
#
# The program's settings (src/host/gtk) and what each saved here, medians of three runs:
# - hardware acceleration off where there is no render node (/dev/dri/renderD*): ~79 MB (the
#   web process 174 -> 93 MB, empty window);
# - one web process for every window (related views): nothing with one window, ~31 MB with the
#   settings window open too;
# - WebKit's document-viewer cache model and early memory pressure (150 MB limit, thresholds
#   0.33 and 0.5; a 40 MB limit frees nothing more): within the noise, 0-5 MB;
# - without a render node, no GL display in the program itself (WebKit's DMA-BUF renderer off,
#   its render device named /dev/null): Mesa's software GL and libLLVM leave the program,
#   230 -> 206 MB (the program 92 -> 62 MB; the web process, now the only one of ours mapping
#   libLLVM, 110 -> 117 MB);
# - Mesa's softpipe for the GL display the web process cannot start without: 206 -> 205 MB;
# - JavaScriptCore's optimizing tiers off (JSC_useDFGJIT=0, JSC_useFTLJIT=0; its baseline JIT
#   stayed): 208.4 -> 203.6 MB (the web process 116.2 -> 111.3 MB), three runs each, alternated;
# - then no JIT at all (JSC_useJIT=0, the interpreter only): 203.4 -> 198.4 MB (the web process
#   111.1 -> 107.3 MB, the program 64.1 -> 63.2 MB), three runs each. The page's hot loops run
#   some 2-4 times slower (filtering 10,000 rows: ~5 -> ~20 ms); its start runs in the
#   interpreter either way.
# Measured and not kept: a later or serial baseline JIT (JSC_thresholdForJITAfterWarmUp up to
# 20000, JSC_useConcurrentJIT=0), a smaller JavaScript heap (JSC_smallHeapGrowthFactor=1.3,
# JSC_forceRAMSize=256 MiB), GDK_RENDERING=similar/image/recording, WebKit's CPU-only Skia and
# compositing mode off: nothing or worse; glibc's arena and trim thresholds, nothing; one
# malloc_trim, ~1 MB.
# Where the rest goes (the web process): libwebkit2gtk ~40 MB, libLLVM ~26 MB (Mesa's driver,
# loaded for the GL display WebKit opens in every web process), JavaScriptCore ~10 MB, its heaps
# and the page ~14 MB; in each of the three processes ~5 MB of flite's voices (relocated data of
# libraries libwebkit2gtk needs); in the program, the window's image twice (~4.7 MB, and as much
# in the X server's shared memory).
# Pss divides each shared page among all the processes that map it, on the whole machine: while
# other WebKit programs run (other tests), the figures drop by up to 80 MB. Compare runs made on
# a quiet machine.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
settle=${2:-10}
rows=150
if [ -z "${OVMAIL_BENCH_IN_SESSION:-}" ]; then
  OVMAIL_BENCH_IN_SESSION=1 exec bash "$here/../tests/desktop/with_session.sh" \
    bash "$0" "$build_dir" "$settle"
fi
driver=$build_dir/bench/ovm-desktop-memory-driver
testmail=$build_dir/tests/support/ovm-testmail
for tool in "$driver" "$testmail"; do
  [ -x "$tool" ] || { echo "desktop_memory: $tool is not built" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"  # Dovecot's own users read the server's folder
home=$work/home
server=$work/dovecot
mkdir -p "$home"
program=
cleanup() {
  [ -n "$program" ] && { kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; }
  "$testmail" stop "$server" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "desktop_memory: $*" >&2; exit 1; }

# The server keeps its standard output open: its first line goes to a file, not a pipe.
"$testmail" start "$server" >"$work/started.json" &
for _ in $(seq 300); do
  grep -q port "$work/started.json" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/started.json")
[ -n "$port" ] || fail "the mail server did not start"
"$testmail" user "$server" anne secret >/dev/null || fail "no user on the mail server"
"$testmail" messages "$server" anne INBOX --count "$rows" --subject "Réunion" >/dev/null ||
  fail "no messages on the mail server"
export SSL_CERT_FILE=$server/ca.pem HOME=$home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# One run saves the account, as the settings window would; the measured run starts with it.
"$driver" account "$port" anne secret >"$work/account.log" 2>&1 ||
  { cat "$work/account.log" >&2; fail "the account was not saved"; }
"$driver" show "$rows" >"$work/show.out" 2>"$work/show.log" &
program=$!
for _ in $(seq 1800); do
  grep -q '^ready$' "$work/show.out" && break
  kill -0 "$program" 2>/dev/null || { cat "$work/show.log" >&2; fail "the program ended"; }
  sleep 0.1
done
grep -q '^ready$' "$work/show.out" || { cat "$work/show.log" >&2; fail "no message shown"; }

descendants() {  # PID: the process and everything under it
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}
pss_kib() { awk '/^Pss:/ {print $2}' /proc/"$1"/smaps_rollup 2>/dev/null; }

# Until the sum moves by less than 1 MiB over two seconds.
sleep "$settle"
previous=0
for _ in $(seq 15); do
  total=0
  for pid in $(descendants "$program"); do kib=$(pss_kib "$pid"); total=$((total + ${kib:-0})); done
  [ $((total > previous ? total - previous : previous - total)) -lt 1024 ] && break
  previous=$total
  sleep 2
done
echo "main window: $rows rows and a message in the reader"
printf '%-24s %8s\n' process "Pss MiB"
total=0
for pid in $(descendants "$program"); do
  kib=$(pss_kib "$pid")
  [ -n "$kib" ] || continue
  total=$((total + kib))
  printf '%-24s %8.1f\n' "$(cat /proc/"$pid"/comm)" "$(echo "$kib / 1024" | bc -l)"
done
printf '%-24s %8.1f\n' total "$(echo "$total / 1024" | bc -l)"
