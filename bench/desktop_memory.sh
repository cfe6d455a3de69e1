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
#   111.1 -> 107.3 MB, the program 64.1 -> 63.2 MB), three runs each. Not kept: the interpreter
#   starts the main window 1.4 times slower and runs the page's loops 1.1-1.3 times slower
#   (bench/desktop_speed.sh). Kept: the baseline compiler, the optimizing ones off. Measured
#   again on a busy machine, one after the other: interpreter 194.8, baseline 198.5-201.0,
#   every compiler 204.8 MB.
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
rows=150
. "$here/desktop_mailbox.sh"
settle=${2:-10}
show_main_window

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
