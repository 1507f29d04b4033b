# Frames of the service cannot take the window away from its page: a
# target=_top link, window.open from a frame (to "_top" and "_blank") and a
# download link, each clicked for real, all leave the window on
# ombrel://localhost/index.html, open no window and write no file.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
make_layout "$OMBREL_BIN/tests/shell/ombrel_search_probe"
mkdir -p "$work/cwd"
export OMBREL_PROBE_PLAN=escape
start_shell "$work/cwd"
wait_window
main=$win

reports() { [ -f "$work/reports.jsonl" ] && cat "$work/reports.jsonl"; }
has_phase() { reports | grep -q "\"phase\": \"$1\"${2:+, \"step\": \"$2\"}"; }
for step in link open download; do
  wait_until 30 has_phase armed "$step" || { cat "$work/shell.err" >&2; fail "step $step never armed: $(reports)"; }
  # The frame covers the whole page: a click in the middle of the window hits it.
  xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
  read -r x y w h < <(xwininfo -id "$main" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  wait_until 20 has_phase after "$step" || fail "no report after the $step click: $(reports)"
  got=$(reports | grep "\"phase\": \"after\", \"step\": \"$step\"" | head -n1)
  grep -q '"stayed": "ombrel://localhost/index.html"' <<<"$got" || fail "$step moved the window: $got"
  note "$step: stayed"
done
! has_phase landed || fail "a service page was shown in the window: $(reports)"
[ "$(xdotool search --onlyvisible --pid "$shell_pid" 2>/dev/null | wc -l)" = 1 ] ||
  fail "windows: $(xdotool search --onlyvisible --pid "$shell_pid" | xargs -n1 xdotool getwindowname)"
found=$(find "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$work/cwd" -name 'probe-download*' 2>/dev/null)
[ -z "$found" ] || fail "a download was written: $found"
kill -0 "$shell_pid" || fail "the shell ended"

close_window "$main"
wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
note "ok"
