# One program per session: a second launch hands its activation to the
# first, which raises its window; the second ends with status 0 and starts
# neither a window nor a backend. Both launches share a private session bus.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
make_layout "$OMBREL_BIN/tests/shell/ombrel_search_probe"
start_shell
wait_window
first=$win
wait_until 15 test -s "$work/standin.json" || fail "no backend started"
backend_pid=$(json_get "$work/standin.json" pid)

hidden() { xprop -id "$first" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
xdotool windowminimize --sync "$first"
wait_until 10 hidden || fail "the window did not minimize"

rc=0
(cd "$work" && timeout 120 "$app/bin/ombrel_search") >"$work/second.out" 2>"$work/second.err" || rc=$?
[ "$rc" = 0 ] || fail "second launch ended with $rc: $(cat "$work/second.err")"
[ ! -s "$work/second.out" ] || fail "second launch printed: $(cat "$work/second.out")"

wait_until 10 sh -c "! xprop -id $first _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" ||
  fail "the first window was not raised"
active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$first" ]; }
wait_until 10 active || fail "the first window is not the active one ($(xdotool getactivewindow))"
[ "$(xdotool search --onlyvisible --name '^Kestrane Ombrel$' | wc -l)" = 1 ] || fail "more than one window"
[ "$(json_get "$work/standin.json" pid)" = "$backend_pid" ] || fail "a second backend was started"
kill -0 "$backend_pid" || fail "the first backend is gone"
kill -0 "$shell_pid" || fail "the first program ended"

close_window "$first"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
! kill -0 "$backend_pid" 2>/dev/null || fail "backend $backend_pid still alive"
note "ok"
