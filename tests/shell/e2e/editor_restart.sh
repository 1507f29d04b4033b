# The real program over the real backend and pages, on an empty library of a
# device with an editor token in .env: at each of two launches the window
# offers Edit Mode and Import, as the accessibility bus reads the page's
# buttons (the editor check runs over an empty library too). The editor
# check goes to the loopback database server.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
start_display
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export OMBREL_KEY_STORE=file
mkdir -p "$HOME"
[ -d "$OMBREL_BIN/share/ombrel_search" ] || fail "no resources beside the build's program"

# A throw-away CA and the database server over TLS, which knows the token.
source "$OMBREL_SRC/tests/e2e/lib/test_pki.sh"
pki=$work/pki
make_test_pki "$pki"
export SSL_CERT_FILE=$pki/ca.pem
editor_token=editor-token-of-the-window-test
"$OMBREL_BIN/ombrel-peer-dbserver" --data-dir "$work/dbserver" --port-file "$work/dbserver.port" \
  --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" --ca-cert "$pki/ca.pem" --ca-key "$pki/ca.key" \
  --token db-token --editor-token "$editor_token" --request-log "$work/dbserver.log" 2>"$work/dbserver.err" &
pids+=("$!")
wait_until 60 test -s "$work/dbserver.port" || fail "no database server: $(cat "$work/dbserver.err")"

data=$XDG_DATA_HOME/com.ombrelsearch.app
mkdir -p "$data"
chmod 0700 "$data"
printf 'OMBREL_DB_SERVER_URL=https://127.0.0.1:%s\nOMBREL_DB_SERVER_TOKEN=db-token\nOMBREL_EDITOR_TOKEN=%s\n' \
  "$(cat "$work/dbserver.port")" "$editor_token" >"$data/.env"
chmod 0600 "$data/.env"

buttons() { /usr/bin/python3 "$OMBREL_SRC/tests/shell/tools/a11y_page.py" buttons 2>/dev/null; }
offers_editing() {
  local b
  b=$(buttons) || return 1
  grep -qx 'Edit Mode' <<<"$b" && grep -qx 'Import Documents' <<<"$b"
}

for launch in 1 2; do
  (cd "$work" && exec "$OMBREL_BIN/shell/ombrel_search") >"$work/shell.$launch.out" 2>"$work/shell.$launch.err" &
  shell_pid=$!
  pids+=("$shell_pid")
  wait_window
  wait_until 120 offers_editing || {
    echo "buttons seen: $(buttons | tr '\n' '|')" >&2
    tail -n 20 "$work/shell.$launch.err" >&2
    fail "launch $launch: no Edit Mode and Import"
  }
  # The library stayed empty: no tree was there to unlock them.
  [ "$(sqlite3 -readonly "$data/ombrel.db" 'SELECT count(*) FROM docs')" = 0 ] || fail "the library is not empty"
  note "launch $launch: Edit Mode and Import"
  close_window "$win"
  wait_until 60 sh -c "! kill -0 $shell_pid" || fail "launch $launch: still running after the close request"
  wait "$shell_pid" 2>/dev/null || true
done
