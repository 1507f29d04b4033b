# A data folder whose path holds a byte that is not valid UTF-8: the web
# view's storage and cache still live in that folder (WebKit is given a
# link of the user's own with a UTF-8 path), never in the working folder,
# and web storage survives a second launch.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
make_layout "$OMBREL_BIN/tests/shell/ombrel_search_probe"
export XDG_DATA_HOME=$work/$'data\xff'
data=$XDG_DATA_HOME/com.ombrelsearch.app
mkdir -p "$work/cwd"

report_count() { [ -f "$work/reports.jsonl" ] && wc -l <"$work/reports.jsonl" || echo 0; }
has_reports() { [ "$(report_count)" -ge "$1" ]; }

for launch in 1 2; do
  rm -f "$work/reports.jsonl"
  start_shell "$work/cwd"
  wait_window
  wait_until 30 has_reports 1 || { cat "$work/shell.err" >&2; fail "launch $launch: no report from the page"; }
  runs=$(sed -n 1p "$work/reports.jsonl" >"$work/r.json"; json_get "$work/r.json" body.runs)
  [ "$runs" = "$launch" ] || fail "launch $launch: web storage gave run $runs"
  [ -z "$(ls -A "$work/cwd")" ] || fail "the working folder got $(ls -A "$work/cwd")"
  wait_until 60 stored_runs "$launch" || fail "launch $launch: the run count never reached the disk"
  close_window "$(window_id)"
  wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running after the close request"
done
note "ok"
