# Sourced by the desktop benchmarks, which keep their own arguments (BUILD_DIR first): the
# benchmark run again in a desktop session of its own, a private Dovecot with the user "anne"
# and `rows` messages in her inbox, the account saved by the driver into a fresh HOME, and the
# clean-up at exit. Expects `here` (this folder) and `rows`; sets `build_dir`, `work`, `home`,
# `server`, `port`, `driver`, `testmail` and `program` (the PID of a program to end at exit,
# if any).
build_dir=$(cd "${1:-$here/../build}" && pwd)
if [ -z "${OVMAIL_BENCH_IN_SESSION:-}" ]; then
  OVMAIL_BENCH_IN_SESSION=1 exec bash "$here/../tests/desktop/with_session.sh" \
    bash "$0" "$build_dir" "${@:2}"
fi
driver=$build_dir/bench/ovm-desktop-memory-driver
testmail=$build_dir/tests/support/ovm-testmail
for tool in "$driver" "$testmail"; do
  [ -x "$tool" ] || { echo "$(basename "$0"): $tool is not built" >&2; exit 1; }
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
fail() { echo "$(basename "$0"): $*" >&2; exit 1; }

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

# One run saves the account, as the settings window would; the measured runs start with it.
"$driver" account "$port" anne secret >"$work/account.log" 2>&1 ||
  { cat "$work/account.log" >&2; fail "the account was not saved"; }

# Starts the program on the main window showing `rows` messages and the first one in the
# reader; returns once it shows them, the program left running as `program`.
show_main_window() {
  "$driver" show "$rows" >"$work/show.out" 2>"$work/show.log" &
  program=$!
  for _ in $(seq 1800); do
    grep -q '^ready$' "$work/show.out" && break
    kill -0 "$program" 2>/dev/null || { cat "$work/show.log" >&2; fail "the program ended"; }
    sleep 0.1
  done
  grep -q '^ready$' "$work/show.out" || { cat "$work/show.log" >&2; fail "no message shown"; }
}
