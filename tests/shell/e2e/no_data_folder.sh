# No application-data folder (no XDG_DATA_HOME, no HOME and a user without
# a home, the program run as an unknown user in a user namespace): the
# window opens and stays, the backend's start fails with "Failed to get app
# data directory" (one error line, no backend started), and the page's
# commands are refused with the same text. The page reports to a stand-in
# service that the test starts itself.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
make_layout "$OMBREL_BIN/tests/shell/ombrel_search_probe"
standin=$work/standin-backend/ombrel-backend
mkdir -p "$(dirname "$standin")"
cp "$OMBREL_BIN/tests/shell/ombrel_shell_testkit" "$standin"
"$standin" >"$work/standin.out" 2>&1 &
pids+=("$!")
wait_until 60 curl -sf -H 'Host: 127.0.0.1:8000' http://127.0.0.1:8000/api/health ||
  fail "the stand-in service did not start: $(cat "$work/standin.out")"
rm -f "$OMBREL_STANDIN_RECORD"
mkdir -p "$work/cwd"
chmod 0777 "$work" "$work/cwd"

(cd "$work/cwd" && exec env -u HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME \
  unshare --user --map-user=4242 --map-group=4242 "$app/bin/ombrel_search") >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
pids+=("$shell_pid")
wait_window

wait_until 60 sh -c "[ \"\$(wc -l <'$work/reports.jsonl' 2>/dev/null || echo 0)\" -ge 1 ]" ||
  { cat "$work/shell.err" >&2; fail "no report from the page"; }
sed -n 1p "$work/reports.jsonl" >"$work/r1.json"
for command in appDataDir dbPath; do
  got=$(json_get "$work/r1.json" "body.$command")
  [ "$got" = '{"ok":false,"error":"Failed to get app data directory"}' ] || fail "$command: $got"
done

wait_until 60 grep -q '^Failed to start backend' "$work/shell.err" || fail "no failure line: $(cat "$work/shell.err")"
[ "$(grep -c '^Failed to start backend' "$work/shell.err")" = 1 ] || fail "more than one failure line"
grep -qx 'Failed to start backend: Failed to get app data directory' "$work/shell.err" ||
  fail "failure line: $(grep '^Failed to start backend' "$work/shell.err")"
! grep -q 'Starting backend:' "$work/shell.out" || fail "a start was tried: $(cat "$work/shell.out")"
[ ! -e "$OMBREL_STANDIN_RECORD" ] || fail "a backend was started"
# Nothing of the web view's storage went to the working folder.
[ -z "$(ls -A "$work/cwd")" ] || fail "the working folder got $(ls -A "$work/cwd")"

kill -0 "$shell_pid" || fail "the program ended"
has_window || fail "the window is gone"
close_window "$(window_id)"
wait_until 60 sh -c "! kill -0 $shell_pid" || fail "still running after the close request"
note "ok"
