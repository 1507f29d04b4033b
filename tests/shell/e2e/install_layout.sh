# cmake --install lays out the program with its resources, desktop entry
# and icon, and the installed program starts the installed backend.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
prefix=$work/prefix
cmake --install "$OMBREL_BIN" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in bin/ombrel_search share/ombrel_search/binaries/ombrel-backend share/ombrel_search/config.env \
         share/ombrel_search/static/index.html share/ombrel_search/static/js/core.js \
         share/ombrel_search/static/js/main.js share/ombrel_search/static/css/page.css \
         share/applications/com.ombrelsearch.app.desktop \
         share/icons/hicolor/scalable/apps/com.ombrelsearch.app.svg; do
  [ -f "$prefix/$f" ] && [ ! -L "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/ombrel_search" ] && [ -x "$prefix/share/ombrel_search/binaries/ombrel-backend" ] || fail "not runnable"
grep -qx 'Exec=ombrel_search' "$prefix/share/applications/com.ombrelsearch.app.desktop" || fail "desktop entry"

start_display
export HOME=$work/home XDG_DATA_HOME=$work/data NO_AT_BRIDGE=1
mkdir -p "$HOME"
(cd "$work" && exec "$prefix/bin/ombrel_search") >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
pids+=("$shell_pid")
wait_window
wait_until 15 grep -q '^Backend initialization complete$' "$work/shell.out" || fail "backend: $(cat "$work/shell.out")"
grep -qx "  Backend binary: $prefix/share/ombrel_search/binaries/ombrel-backend" "$work/shell.out" ||
  fail "backend path: $(cat "$work/shell.out")"
close_window "$(window_id)"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
grep -qx 'Backend process terminated' "$work/shell.out" || fail "no termination line"
note "ok"
