#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a private X server (Xvfb) and a private D-Bus
# session bus, both gone when the command ends. Usage: with_session.sh COMMAND [ARGS...]
set -uo pipefail

# Xvfb picks a free display number and writes it on the descriptor it is given: no race with
# other sessions started at the same time.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$display_file"' EXIT
# Waited for up to 60 s: a loaded machine may take long to start it.
for _ in $(seq 1200); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$display_file" ]; then
  echo "with_session: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$display_file")"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset WAYLAND_DISPLAY
dbus-run-session -- "$@" 2> >(grep -v '^dbus-daemon\[' >&2)
