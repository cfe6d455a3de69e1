#!/usr/bin/env bash
# Memory of the desktop program with its main window open, in a private X server (Xvfb): the
# proportional set size (Pss, /proc/PID/smaps_rollup) of orvelo-mail and of every process it
# started (WebKit's web and network processes), each and summed, once the figures settle.
# Usage: bench/desktop_memory.sh [BUILD_DIR] [SECONDS_TO_SETTLE]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-$here/../build}" && pwd)
settle=${2:-10}
if [ -z "${OVMAIL_BENCH_IN_SESSION:-}" ]; then
  OVMAIL_BENCH_IN_SESSION=1 exec bash "$here/../tests/desktop/with_session.sh" \
    bash "$0" "$build_dir" "$settle"
fi

home=$(mktemp -d)
trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; rm -rf "$home"' EXIT
HOME=$home "$build_dir/orvelo-mail" >"$home/out.log" 2>&1 &
program=$!

descendants() {  # PID: the process and everything under it
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}
pss_kib() { awk '/^Pss:/ {print $2}' /proc/"$1"/smaps_rollup 2>/dev/null; }

# Wait for the web process, then until the sum moves by less than 1 MiB over two seconds.
for _ in $(seq 200); do
  descendants "$program" | xargs -r -I{} cat /proc/{}/comm 2>/dev/null | grep -q WebKitWebProces && break
  sleep 0.1
done
sleep "$settle"
previous=0
for _ in $(seq 15); do
  total=0
  for pid in $(descendants "$program"); do total=$((total + $(pss_kib "$pid" || echo 0))); done
  [ $((total > previous ? total - previous : previous - total)) -lt 1024 ] && break
  previous=$total
  sleep 2
done
printf '%-24s %8s\n' process "Pss MiB"
total=0
for pid in $(descendants "$program"); do
  kib=$(pss_kib "$pid")
  [ -n "$kib" ] || continue
  total=$((total + kib))
  printf '%-24s %8.1f\n' "$(cat /proc/"$pid"/comm)" "$(echo "$kib / 1024" | bc -l)"
done
printf '%-24s %8.1f\n' total "$(echo "$total / 1024" | bc -l)"
