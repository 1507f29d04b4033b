# The real program from the build tree over the real pages and the real
# backend: the window shows index.html without policy violations, and a
# screenshot is kept as <build>/artifacts/shell-window.png.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export OMBREL_SHELL_CONSOLE=1 NO_AT_BRIDGE=1
mkdir -p "$HOME"
app=$OMBREL_BIN
[ -d "$OMBREL_BIN/share/ombrel_search" ] || fail "no resources beside the build's program"
(cd "$work" && exec "$OMBREL_BIN/shell/ombrel_search") >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
pids+=("$shell_pid")
wait_window
wait_until 15 grep -q '^Backend initialization complete$' "$work/shell.out" || fail "backend: $(cat "$work/shell.out")"
health() { curl -sf -H 'Host: 127.0.0.1:8000' http://127.0.0.1:8000/api/health; }
wait_until 60 health || fail "the backend never answered"
sleep 4  # the page polls every 500 ms, then loads the tree
mkdir -p "$OMBREL_BIN/artifacts"
"$OMBREL_BIN/tests/shell/ombrel_shell_testkit" screenshot "$OMBREL_BIN/artifacts/shell-window.png" ||
  fail "no screenshot"
[ "$(stat -c %s "$OMBREL_BIN/artifacts/shell-window.png")" -gt 10000 ] || fail "screenshot too small"
note "screenshot $OMBREL_BIN/artifacts/shell-window.png"
! grep -i 'CONSOLE SECURITY' "$work/shell.err" || fail "the pages broke the policy (lines above)"
close_window "$(window_id)"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
grep -qx 'Backend process terminated' "$work/shell.out" || fail "no termination line"
note "ok"
