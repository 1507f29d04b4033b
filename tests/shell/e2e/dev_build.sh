# The development build over the real backend: its window loads the pages
# from the Library service at http://localhost:8000/ (not from the asset
# table), and the page runs there (its buttons show), as the accessibility
# bus reads the window's document.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME"
[ -x "$OMBREL_BIN/shell/ombrel_search_dev" ] || fail "no development build"
page() { /usr/bin/python3 "$OMBREL_SRC/tests/shell/tools/a11y_page.py" "$1" 2>/dev/null; }
runs_there() { page uri | grep -qx 'http://localhost:8000/' && page buttons | grep -qx Settings; }

(cd "$work" && exec "$OMBREL_BIN/shell/ombrel_search_dev") >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
pids+=("$shell_pid")
wait_window
wait_until 120 runs_there || {
  tail -n 20 "$work/shell.err" >&2
  fail "the window shows $(page uri | tr '\n' ' ')with buttons $(page buttons | tr '\n' '|')"
}
! page uri | grep -q '^ombrel:' || fail "a page of the asset table: $(page uri)"
close_window "$win"
wait_until 60 sh -c "! kill -0 $shell_pid" || fail "still running after the close request"
grep -qx 'Backend process terminated' "$work/shell.out" || fail "the backend was not ended: $(cat "$work/shell.out")"
note "ok"
