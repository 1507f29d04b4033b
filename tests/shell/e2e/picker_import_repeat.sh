# The import dialog's sequence, many rounds in a row in the real window: the
# folder picker and the file picker answered with real choices, the Confirm
# question, a message and the folder command, each answered once its window
# shows. The program must survive every round: a crash (a core, a signal, an
# early exit) fails the test, and a core is kept as
# <build>/artifacts/picker-import.core for the post-mortem. A Gtk-CRITICAL
# line, or any other GLib or GTK fault, on the program's standard error fails
# it too.
# The Confirm question and the folder command's chooser are answered with
# Escape held down while the program is stopped, so that it reads the press
# and the key's repeats at once, as a busy program does: each press asks the
# dialog to close again before the first close has run. The hold only sets
# that up (a slower machine may repeat the key less often) and decides
# nothing by itself.
# WebKit drops its shared script context after some idle seconds (ten, looked
# at every ten) and makes a new one for the next call: an answer given after
# that must not carry a value of the old one. So in the first
# OMBREL_PICKER_HELD_ROUNDS rounds (default 2) the file picker stays open for
# OMBREL_PICKER_HOLD seconds (default 25) before it is answered, as a user
# who looks around would; this only sets up that state (a slower machine
# holds it longer) and decides nothing by itself.
# OMBREL_PICKER_ROUNDS sets the number of rounds (default 12);
# OMBREL_PICKER_PROGRAM runs another build of the probe program (one built
# under AddressSanitizer, say), whose sanitizer report then fails the test.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
rounds=${OMBREL_PICKER_ROUNDS:-12}
held_rounds=${OMBREL_PICKER_HELD_ROUNDS:-2}
hold=${OMBREL_PICKER_HOLD:-25}
start_display
make_layout "${OMBREL_PICKER_PROGRAM:-$OMBREL_BIN/tests/shell/ombrel_search_probe}"
mkdir -p "$work/docs/Alpha"
echo '<html><body><p>one</p></body></html>' >"$work/docs/one.html"
echo '{\rtf1 two}' >"$work/docs/two.rtf"
export OMBREL_PROBE_PLAN="pickers:$rounds"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:disable_coredump=0:log_path=$work/asan}"
ulimit -c unlimited
# The choosers open in the program's working folder (the documents), so a
# name typed into their location field is a real choice.
export GSETTINGS_BACKEND=keyfile
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
printf "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n" >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"

start_shell "$work/docs"
wait_window

report_count() { [ -f "$work/reports.jsonl" ] && wc -l <"$work/reports.jsonl" || echo 0; }
has_reports() { [ "$(report_count)" -ge "$1" ]; }
alive() { kill -0 "$shell_pid" 2>/dev/null; }

crashed() {
  local status=alive
  alive || { wait "$shell_pid" 2>/dev/null && status="exited 0" || status="exited $?"; }
  mkdir -p "$OMBREL_BIN/artifacts"
  local core
  core=$(ls "$work/docs"/core* 2>/dev/null | head -n1 || true)
  [ -n "$core" ] && cp "$core" "$OMBREL_BIN/artifacts/picker-import.core"
  cat "$work"/asan* 2>/dev/null | head -n 60 >&2 || true
  fail "$* (program $status${core:+, core kept as $OMBREL_BIN/artifacts/picker-import.core})"
}

# Sets $w to the visible window titled $1, or succeeds once the program ended.
shown_or_ended() {
  ! alive && return 0
  w=$(window_id "$1") && [ -n "$w" ]
}

# Waits for the dialog window titled $1 while the program lives and focuses
# it; sets $w.
focus_dialog() {
  local title=$1
  local name
  name=$(printf '%s' "$title" | sed 's/[][().*+?^$|\\]/\\&/g')
  # The id is taken in the same wait that finds the window: a search
  # fails outright when a window it reads goes away under it (the dialog
  # before closing), which a busy machine makes likely.
  w=
  wait_until 60 shown_or_ended "$name" || crashed "no window '$title'"
  alive || crashed "ended before '$title'"
  xdotool windowactivate --sync "$w" >/dev/null 2>&1 || true
}

# Waits for the dialog window titled $1, focuses it and sends the keys that
# answer it.
answer() {
  local title=$1; shift
  focus_dialog "$title"
  xdotool "$@" || crashed "the keys for '$title' could not be sent"
}

stopped() { grep -q '^State:[[:space:]]*T' "/proc/$shell_pid/status"; }

# Answers the dialog titled $1 with Escape held down (for 1.5 s, past the
# key's repeat delay) while the program is stopped. The display repeats keys
# only for this hold.
hold_escape() {
  local title=$1 sent=0
  focus_dialog "$title"
  kill -STOP "$shell_pid" 2>/dev/null || crashed "'$title': the program could not be stopped"
  if wait_until 60 stopped; then
    { xset r on && xdotool keydown Escape sleep 1.5 keyup Escape && xset r off; } || sent=$?
  else
    sent=stop
  fi
  kill -CONT "$shell_pid" 2>/dev/null || true
  [ "$sent" = stop ] && crashed "'$title': the program did not stop"
  [ "$sent" = 0 ] || crashed "the keys for '$title' could not be sent"
}

# Types a name into a file chooser's location field and accepts it, after
# leaving the chooser open for $3 seconds when given.
choose_path() {
  answer "$1" key --clearmodifiers ctrl+l
  [ -n "${3:-}" ] && sleep "$3"
  xdotool type --delay 5 "$2" || crashed "'$2' could not be typed into '$1'"
  xdotool key Return || crashed "Return could not be sent to '$1'"
}

wait_until 30 has_reports 1 || crashed "no first report"
expected=1
for ((round = 1; round <= rounds; round++)); do
  choose_path 'Select Folder(s) to Import' Alpha
  expected=$((expected + 1)); wait_until 60 has_reports $expected || crashed "round $round: no folder answer"
  choose_path 'Select Files to Import' one.html "$( ((round <= held_rounds)) && echo "$hold")"
  expected=$((expected + 1)); wait_until 60 has_reports $expected || crashed "round $round: no file answer"
  hold_escape Confirm
  expected=$((expected + 1)); wait_until 60 has_reports $expected || crashed "round $round: no Confirm answer"
  answer Notice key Return
  expected=$((expected + 1)); wait_until 60 has_reports $expected || crashed "round $round: no message answer"
  hold_escape 'Select Document Folder'
  expected=$((expected + 1)); wait_until 60 has_reports $expected || crashed "round $round: no folder command answer"
  alive || crashed "round $round"
done
wait_until 60 sh -c "grep -q '\"pickers-done\"' '$work/reports.jsonl'" || crashed "the rounds did not finish"

# Each round's answers: the chosen folder, the chosen file, false, null, null.
node -e '
const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map((l) => JSON.parse(l).body);
const picks = lines.filter((b) => b.phase === "pick");
const want = { folders: [process.argv[2]], files: [process.argv[3]], confirm: false, message: null, import: null };
for (const p of picks) {
  const got = p.result && p.result.ok ? p.result.value : p.result;
  const expected = want[p.step];
  const same = JSON.stringify(got) === JSON.stringify(expected) ||
    (p.step === "folders" && JSON.stringify(got) === JSON.stringify([process.argv[2] + "/"]));
  if (!same) { console.error("round", p.round, p.step, JSON.stringify(got)); process.exit(1); }
}
if (picks.length !== 5 * Number(process.argv[4])) { console.error("answers", picks.length); process.exit(1); }
' "$work/reports.jsonl" "$work/docs/Alpha" "$work/docs/one.html" "$rounds" || crashed "wrong answers"
ls "$work"/asan* >/dev/null 2>&1 && crashed "sanitizer report"
alive || crashed "after the last round"
close_window "$(window_id)"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
wait "$shell_pid" || crashed "the program's exit status"
ls "$work/docs"/core* >/dev/null 2>&1 && crashed "a core was written"
# Closing the choosers and dialogs, however often asked, leaves GTK nothing
# to complain about: no Gtk-CRITICAL line (of any process), no cast of a
# dialog already freed.
if grep -n 'Gtk-CRITICAL' "$work/shell.err" >&2; then
  fail "GTK critical warnings on standard error ($(grep -c 'Gtk-CRITICAL' "$work/shell.err"))"
fi
if gtk_faults "$work/shell.err" >&2; then
  fail "GLib or GTK faults on standard error ($(gtk_faults "$work/shell.err" | wc -l) lines above)"
fi
note "ok: $rounds rounds"
