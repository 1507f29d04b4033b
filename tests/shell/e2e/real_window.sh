# The real program from the build tree over the real pages and the real
# backend: the window shows index.html without policy violations, in WebKit's
# sandbox, over a library whose tree names are in Latin, IAST, Devanagari,
# Bengali and Kannada; installed fonts cover every one of those names (where
# none did, the screenshot would show boxes), and the screenshot is kept as
# <build>/artifacts/shell-window.png.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export OMBREL_SHELL_CONSOLE=1
mkdir -p "$HOME"
app=$OMBREL_BIN
[ -d "$OMBREL_BIN/share/ombrel_search" ] || fail "no resources beside the build's program"
health() { curl -sf -H 'Host: 127.0.0.1:8000' http://127.0.0.1:8000/api/health; }

# The library: the backend makes its schema once, then the names go in.
fixture=$OMBREL_SRC/tests/fixtures/indic_tree.sql
db=$XDG_DATA_HOME/com.ombrelsearch.app/ombrel.db
mkdir -p "$(dirname "$db")"
OMBREL_DB_PATH=$db OMBREL_STATIC_DIR=$OMBREL_BIN/static "$OMBREL_BIN/ombrel-backend" >"$work/seed.log" 2>&1 &
seed_pid=$!
wait_until 30 health || fail "the backend did not make the library: $(cat "$work/seed.log")"
kill -9 "$seed_pid"
wait "$seed_pid" 2>/dev/null || true
sqlite3 -bail "$db" <"$fixture"

# Each name's characters are all covered by one installed font, by one of
# the families the page names, so none of them draws as boxes.
names=$(sqlite3 "$db" "SELECT name FROM folders WHERE parent_path IS NULL UNION ALL SELECT title FROM docs")
while IFS= read -r name; do
  charset=$(node -e 'console.log([...new Set([...process.argv[1]].filter((c) => c.trim() && c !== "_" && !/[0-9]/.test(c)))]
    .map((c) => c.codePointAt(0).toString(16)).join(" "))' "$name")
  [ -n "$(fc-list ":charset=$charset" family)" ] || fail "no installed font covers '$name' ($charset)"
  covered=$(fc-list ":charset=$charset" family | tr ',' '\n' | grep -x -E 'Noto Sans( Devanagari| Bengali| Kannada)?' || true)
  [ -n "$covered" ] || fail "no font of the page's stack covers '$name'"
done <<<"$names"
(cd "$work" && exec "$OMBREL_BIN/shell/ombrel_search") >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
pids+=("$shell_pid")
wait_window
wait_until 15 grep -q '^Backend initialization complete$' "$work/shell.out" || fail "backend: $(cat "$work/shell.out")"
wait_until 60 health || fail "the backend never answered"
# The window's document is the asset table's page.
page_uri() { /usr/bin/python3 "$OMBREL_SRC/tests/shell/tools/a11y_page.py" uri 2>/dev/null | grep -qx 'ombrel://localhost/index.html'; }
wait_until 120 page_uri || fail "the window shows $(/usr/bin/python3 "$OMBREL_SRC/tests/shell/tools/a11y_page.py" uri | tr '\n' ' ')"
mkdir -p "$OMBREL_BIN/artifacts"
# Once the tree's rows are drawn in the left pane: from its second row down,
# below where the start-up texts stand.
read -r wx wy < <(xwininfo -id "$win" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}')
"$OMBREL_BIN/tests/shell/ombrel_shell_testkit" screenshot "$OMBREL_BIN/artifacts/shell-window.png" \
  "$wx" $((wy + 150)) 300 130 120 || fail "no tree drawn in the screenshot"
[ "$(stat -c %s "$OMBREL_BIN/artifacts/shell-window.png")" -gt 10000 ] || fail "screenshot too small"
note "screenshot $OMBREL_BIN/artifacts/shell-window.png"
! grep -i 'CONSOLE SECURITY' "$work/shell.err" || fail "the pages broke the policy (lines above)"

# The pages run in WebKit's sandbox: the web process has a mount namespace
# of its own.
web_pids=$(descendants_of "$shell_pid" | xargs -r ps -o pid=,comm= -p | awk '$2 ~ /^WebKitWebProces/ {print $1}')
[ -n "$web_pids" ] || fail "no web process below the shell"
for p in $web_pids; do
  [ "$(readlink "/proc/$p/ns/mnt")" != "$(readlink "/proc/$shell_pid/ns/mnt")" ] ||
    fail "web process $p is not sandboxed"
done
close_window "$(window_id)"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
grep -qx 'Backend process terminated' "$work/shell.out" || fail "no termination line"
note "ok"
