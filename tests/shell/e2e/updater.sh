# The updater against a loopback manifest server: an older version is not
# offered, a newer one with a bad signature is offered and then refused, a
# newer signed package is offered, installed and restarts the program.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
make_layout "$OMBREL_BIN/tests/shell/ombrel_search_probe"
kit=$OMBREL_BIN/tests/shell/ombrel_shell_testkit
key=$OMBREL_BIN/tests/shell/update_key/update_key.sec
offer_title="A new version of Kestrane Ombrel is available! "

# The package: a program that records its restart, and a backend.
mkdir -p "$work/pkg/bin" "$work/pkg/share/ombrel_search/binaries" "$work/updates"
cat >"$work/pkg/bin/ombrel_search" <<'PROG'
#!/bin/sh
echo "restarted $$" >"$OMBREL_RESTART_MARKER"
PROG
chmod 0755 "$work/pkg/bin/ombrel_search"
cp "$kit" "$work/pkg/share/ombrel_search/binaries/ombrel-backend"
tar -czf "$work/updates/pkg.tar.gz" -C "$work/pkg" .
"$kit" sign "$key" "$work/updates/pkg.tar.gz" "$work/good.sig"
echo "other bytes" >"$work/other"
"$kit" sign "$key" "$work/other" "$work/bad.sig"
export OMBREL_RESTART_MARKER=$work/restarted

manifest() {  # manifest <version> <signature file>
  node -e 'const [v, s] = process.argv.slice(1); console.log(JSON.stringify({version: v, notes: "Better search",
    pub_date: "2026-12-01T00:00:00Z", platforms: {"linux-x86_64": {url: "http://127.0.0.1:8766/pkg.tar.gz",
    signature: require("fs").readFileSync(s, "utf8").trim()}}}))' "$1" "$2" >"$work/updates/latest.json"
}
"$kit" serve "$work/updates" 8766 &
pids+=($!)
manifest 0.9.0 "$work/good.sig"
wait_until 10 curl -sf http://127.0.0.1:8766/latest.json || fail "update server did not start"
original=$(sha256sum "$app/bin/ombrel_search" | cut -d' ' -f1)

stop_shell() {
  close_window "$(window_id)"
  wait_until 15 sh -c "! kill -0 $shell_pid" || fail "shell still running"
}
# Accepts the question in the dialog titled $1 with its Yes button. A key
# sent before the window manager has given the new dialog the focus is
# lost, so the key goes once the dialog is the active window.
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
answer_yes() {
  wait_window "$1"
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  wait_until 60 is_active "$win" || fail "'$1' never had the focus"
  xdotool key alt+y
}

note "older version: nothing is offered"
start_shell
wait_window
wait_until 15 grep -q '^Updater: no newer version$' "$work/shell.err" || fail "no check: $(cat "$work/shell.err")"
sleep 1
! has_window "$offer_title" || fail "an older version was offered"
stop_shell

note "bad signature: offered, then refused"
manifest 1.2.0 "$work/bad.sig"
start_shell
wait_window
answer_yes "$offer_title"
wait_until 20 grep -q '^Updater: refused 1.2.0: signature verification failed$' "$work/shell.err" ||
  fail "not refused: $(cat "$work/shell.err")"
[ "$(sha256sum "$app/bin/ombrel_search" | cut -d' ' -f1)" = "$original" ] || fail "program changed"
! has_window "Ready to Restart" || fail "restart offered after a bad signature"
stop_shell

note "signed newer version: installed and restarted"
manifest 1.2.0 "$work/good.sig"
start_shell
wait_window
answer_yes "$offer_title"
wait_until 20 grep -q '^Updater: installed 1.2.0$' "$work/shell.err" || fail "not installed: $(cat "$work/shell.err")"
cmp -s "$app/bin/ombrel_search" "$work/pkg/bin/ombrel_search" || fail "program not replaced"
answer_yes "Ready to Restart"
wait_until 15 test -s "$work/restarted" || fail "no restart: $(cat "$work/shell.err")"
[ "$(cat "$work/restarted")" = "restarted $shell_pid" ] || fail "restart: $(cat "$work/restarted")"
grep -qx 'Backend process terminated' "$work/shell.out" || fail "backend not stopped before the restart"
note "ok"
