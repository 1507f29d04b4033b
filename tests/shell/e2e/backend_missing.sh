# A missing backend program: one error line, one "Backend Error"
# notification (a recording notification service on a private session bus),
# no retry, and the window stays up.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
make_layout "$OMBREL_BIN/tests/shell/ombrel_search_probe"
rm "$app/share/ombrel_search/binaries/ombrel-backend"

"$OMBREL_BIN/tests/shell/ombrel_shell_testkit" notify-recorder "$work/notes.jsonl" >"$work/recorder.out" &
pids+=($!)
wait_until 10 grep -q ready "$work/recorder.out" || fail "notification recorder did not start"

start_shell
wait_window
notes() { [ -f "$work/notes.jsonl" ] && [ "$(wc -l <"$work/notes.jsonl")" -ge 1 ]; }
wait_until 20 notes || { cat "$work/shell.err" >&2; fail "no notification"; }
sleep 2  # a retry would show up as a second notification
[ "$(wc -l <"$work/notes.jsonl")" = 1 ] || fail "notifications: $(cat "$work/notes.jsonl")"
[ "$(json_get "$work/notes.jsonl" summary)" = "Backend Error" ] || fail "title: $(cat "$work/notes.jsonl")"
[ "$(json_get "$work/notes.jsonl" body)" = "Failed to start backend: No such file or directory" ] ||
  fail "body: $(cat "$work/notes.jsonl")"
[ "$(json_get "$work/notes.jsonl" app_name)" = "com.ombrelsearch.app" ] || fail "app: $(cat "$work/notes.jsonl")"

grep -qx 'Failed to start backend: No such file or directory' "$work/shell.err" || fail "stderr: $(cat "$work/shell.err")"
[ "$(grep -c '^Failed to start backend' "$work/shell.err")" = 1 ] || fail "more than one error line"
expected="Starting backend:
  Backend binary: $app/share/ombrel_search/binaries/ombrel-backend
  Database: $XDG_DATA_HOME/com.ombrelsearch.app/ombrel.db
  App data dir: $XDG_DATA_HOME/com.ombrelsearch.app"
[ "$(cat "$work/shell.out")" = "$expected" ] || fail "progress lines: $(cat "$work/shell.out")"
# WebKit's own processes and, with its sandbox, bubblewrap and the D-Bus proxy.
[ -z "$(children_of "$shell_pid" | xargs -r ps -o comm= -p | grep -v -E '^(WebKit|bwrap$|xdg-dbus-proxy$)' || true)" ] ||
  fail "a child was started: $(children_of "$shell_pid" | xargs -r ps -o comm= -p)"

kill -0 "$shell_pid" || fail "the shell ended"
has_window || fail "the window is gone"

# Closing with no backend prints nothing more.
close_window "$(window_id)"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
! grep -q 'Backend process terminated' "$work/shell.out" || fail "termination line without a backend"
note "ok"
