# Sourced by scripts/test and scripts/fuzz.
#
# side_by_side JOBS COMMAND...: runs each COMMAND (one bash command line), up to JOBS at once,
# then shows their outputs in the order given; fails if any of them failed. A subshell, so that
# it counts its own jobs only.
side_by_side() (
  local jobs=$1 out pids=() i failed=0
  shift
  out=$(mktemp -d)
  for i in $(seq 0 $(($# - 1))); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    bash -c "$1" >"$out/$i.log" 2>&1 &
    pids+=($!)
    shift
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed=1
    cat "$out/$i.log"
  done
  rm -rf "$out"
  return $failed
)
