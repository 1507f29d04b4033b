# The window, the embedded pages under their policy, the page bridge, the
# backend's start with its environment, the close request and web storage
# across two launches.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
# openbox reads its settings from $XDG_CONFIG_HOME (make_layout names the
# same folder): the system's, with a double-click time of a minute, so that
# the title-bar double click below counts as one however late its second
# click comes.
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/openbox"
sed 's|<doubleClickTime>[0-9]*</doubleClickTime>|<doubleClickTime>60000</doubleClickTime>|' \
  /etc/xdg/openbox/rc.xml >"$XDG_CONFIG_HOME/openbox/rc.xml"
grep -q '<doubleClickTime>60000</doubleClickTime>' "$XDG_CONFIG_HOME/openbox/rc.xml" ||
  fail "no double-click time in openbox's settings /etc/xdg/openbox/rc.xml"
start_display
make_layout "$OMBREL_BIN/tests/shell/ombrel_search_probe"
mkdir -p "$work/cwd"
export OMBREL_TEST_INHERITED=kept OMBREL_PROBE_PLAN=dialogs

start_shell "$work/cwd"
wait_window
note "window $win"

# Title, size limits, maximized.
props=$(xprop -id "$win")
grep -q '^WM_NAME(.*) = "Kestrane Ombrel"$' <<<"$props" || fail "title: $(grep WM_NAME <<<"$props")"
grep -q 'program specified minimum size: 1000 by 600' <<<"$props" || fail "minimum size: $props"
grep -q '_NET_WM_STATE_MAXIMIZED_VERT' <<<"$props" && grep -q '_NET_WM_STATE_MAXIMIZED_HORZ' <<<"$props" ||
  fail "not maximized: $(grep _NET_WM_STATE <<<"$props")"

# The probe page's first report.
report_count() { [ -f "$work/reports.jsonl" ] && wc -l <"$work/reports.jsonl" || echo 0; }
has_reports() { [ "$(report_count)" -ge "$1" ]; }
wait_until 30 has_reports 1 || { cat "$work/shell.err" >&2; fail "no report from the page"; }
sed -n 1p "$work/reports.jsonl" >"$work/r1.json"
check() {  # check <path> <expected>
  local got
  got=$(json_get "$work/r1.json" "$1")
  [ "$got" = "$2" ] || fail "$1 = $got, expected $2"
}
check origin "ombrel://localhost"
check body.origin "ombrel://localhost"
check body.secure true
check body.hashedRan true
check body.unhashedRan false
check body.bridge object
check body.rawHandler undefined
check body.appDataDir '{"ok":true,"value":"'"$XDG_DATA_HOME"'/com.ombrelsearch.app"}'
check body.dbPath '{"ok":true,"value":"'"$XDG_DATA_HOME"'/com.ombrelsearch.app/ombrel.db"}'
check body.unknown '{"ok":false,"error":"command delete_everything not found"}'
check body.foreignFetch.ok false
check body.runs 1
json_get "$work/r1.json" body.violations | grep -q 'script-src' || fail "no script-src violation reported"
json_get "$work/r1.json" body.violations | grep -q 'connect-src' || fail "no connect-src violation reported"
nonce=$(json_get "$work/r1.json" body.styleNonce)
[[ "$nonce" =~ ^[0-9]+$ ]] || fail "style nonce '$nonce'"
node -e 'const n=JSON.parse(process.argv[1]); if(!(n.length===2 && n[0] && n[1] && n[0]!==n[1] && /^\d+$/.test(n[0]))) process.exit(1)' \
  "$(json_get "$work/r1.json" body.fetchedNonces)" || fail "nonces not fresh per load"

# The stand-in backend's record.
rec=$work/standin.json
[ "$(json_get "$rec" args)" = "[]" ] || fail "backend args $(json_get "$rec" args)"
[ "$(json_get "$rec" cwd)" = "$work/cwd" ] || fail "backend cwd $(json_get "$rec" cwd)"
[ "$(json_get "$rec" mode)" = "493" ] || fail "backend mode $(json_get "$rec" mode), expected 0755"
[ "$(json_get "$rec" env.OMBREL_PARENT_PID)" = "$shell_pid" ] || fail "OMBREL_PARENT_PID"
[ "$(json_get "$rec" ppid)" = "$shell_pid" ] || fail "backend is not the shell's child"
[ "$(json_get "$rec" env.OMBREL_DB_PATH)" = "$XDG_DATA_HOME/com.ombrelsearch.app/ombrel.db" ] || fail "OMBREL_DB_PATH"
[ "$(json_get "$rec" env.OMBREL_STATIC_DIR)" = "$app/share/ombrel_search/static" ] || fail "OMBREL_STATIC_DIR"
[ "$(json_get "$rec" env.OMBREL_TEST_INHERITED)" = kept ] || fail "environment not inherited"
backend_pid=$(json_get "$rec" pid)

# The progress lines, exactly, once the last is out: the backend answers
# the page's report as soon as it runs, maybe before the shell has written
# the lines that follow its start.
wait_until 60 grep -q '^Backend initialization complete$' "$work/shell.out" || fail "backend: $(cat "$work/shell.out")"
expected="Starting backend:
  Backend binary: $app/share/ombrel_search/binaries/ombrel-backend
  Database: $XDG_DATA_HOME/com.ombrelsearch.app/ombrel.db
  App data dir: $XDG_DATA_HOME/com.ombrelsearch.app
Backend started successfully with PID: $backend_pid
Backend initialization complete"
[ "$(cat "$work/shell.out")" = "$expected" ] || fail "progress lines: $(cat "$work/shell.out")"

# Dialogs: the ask dialog dismissed answers false, the cancelled folder picker null.
wait_window Confirm
xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
xdotool key Escape
wait_until 15 has_reports 2 || fail "no answer from the ask dialog"
[ "$(sed -n 2p "$work/reports.jsonl" >"$work/r2.json"; json_get "$work/r2.json" body.result)" = '{"ok":true,"value":false}' ] ||
  fail "ask: $(cat "$work/r2.json")"
wait_window "Select Document Folder"
xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
xdotool key Escape
wait_until 15 has_reports 3 || fail "no answer from the folder picker"
[ "$(sed -n 3p "$work/reports.jsonl" >"$work/r3.json"; json_get "$work/r3.json" body.result)" = '{"ok":true,"value":null}' ] ||
  fail "folder: $(cat "$work/r3.json")"

# The frame of the service loads but finds no bridge; the page stays put.
wait_until 15 has_reports 5 || fail "no frame and navigation reports: $(cat "$work/reports.jsonl")"
grep '"phase": "frame"' "$work/reports.jsonl" >"$work/rf.json" || fail "no frame report"
[ "$(json_get "$work/rf.json" body.bridge)" = undefined ] || fail "frame sees shellBridge"
[ "$(json_get "$work/rf.json" body.handler)" = undefined ] || fail "frame sees the message handler"
[ "$(json_get "$work/rf.json" origin)" = "http://127.0.0.1:8000" ] || fail "frame origin"
grep '"phase": "navigate"' "$work/reports.jsonl" >"$work/rn.json" || fail "no navigation report"
[ "$(json_get "$work/rn.json" body.stayed)" = "ombrel://localhost/index.html" ] || fail "navigated: $(cat "$work/rn.json")"

# Un-maximized (a double click on the title bar) the window takes 1400 by
# 900 and cannot be made smaller than 1000 by 600: asked for 500 by 300 it
# takes the minimum. Resizing, focus and moves never touch the backend.
main=$(window_id)
geometry() { xwininfo -id "$main" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
position() { xwininfo -id "$main" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4} END {print x "," y}'; }
not_maximized() { ! xprop -id "$main" _NET_WM_STATE | grep -q MAXIMIZED; }
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
xdotool mousemove 960 8 click --repeat 2 --delay 80 1
wait_until 10 not_maximized || fail "still maximized after the title-bar double click"
size_is() { [ "$(geometry)" = "$1" ]; }
wait_until 5 size_is 1400x900 || fail "un-maximized size $(geometry)"
xdotool windowsize "$main" 500 300
wait_until 60 size_is 1000x600 || fail "asked for 500 by 300 the window is $(geometry), not the minimum 1000x600"
before=$(position)
moved() { [ "$(position)" != "$before" ]; }
xdotool windowmove "$main" 30 40
wait_until 60 moved || fail "the window never moved from $before"
kill -0 "$backend_pid" || fail "backend gone after window events"

# The close request kills and reaps the backend, once.
wait_until 60 stored_runs 1 || fail "web storage never reached the disk: $(find "$XDG_DATA_HOME" -path '*webview*' | head)"
close_window "$main"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
[ "$(grep -c '^Backend process terminated$' "$work/shell.out")" = 1 ] || fail "no single termination line"
! kill -0 "$backend_pid" 2>/dev/null || fail "backend $backend_pid still alive"

# Second launch: web storage survived.
rm -f "$work/reports.jsonl"
export OMBREL_PROBE_PLAN=
start_shell "$work/cwd"
wait_window
wait_until 30 has_reports 1 || fail "no report from the second launch"
sed -n 1p "$work/reports.jsonl" >"$work/r1.json"
check body.runs 2
close_window "$(window_id)"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "second shell still running"
note "ok"
