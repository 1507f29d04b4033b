# The real program against the loopback worker peer over plain HTTP, for the
# kill tests of saves and start-up. Sourced after kill_common.sh; uses $work
# and sets port, peer_pid and backend_pid.

# start_peer [peer options...]: a fresh worker peer (store in $work/store,
# standard error appended to $work/peer.err, where "stalling PATH" appears).
start_peer() {
  stop_pid "$peer_pid"
  rm -f "$work/port"
  "$worker" --data-dir "$work/store" --port-file "$work/port" --app-token app-secret \
    --editor-token editor-secret "$@" 2>>"$work/peer.err" &
  peer_pid=$!
  wait_for 10 test -s "$work/port" || fail "the worker peer did not start"
  port=$(cat "$work/port")
}

# start_backend DB: the real program serving DB against the peer on $port;
# returns at once.
start_backend() {
  HOME="$work/home" XDG_DATA_HOME="$work/xdg" OMBREL_KEY_STORE=file OMBREL_DB_PATH="$1" \
    OMBREL_WORKER_URL="http://127.0.0.1:$port" OMBREL_APP_TOKEN=app-secret \
    OMBREL_EDITOR_TOKEN=editor-secret "$backend" >>"$work/backend.out" 2>&1 &
  backend_pid=$!
}
kill_backend() { stop_pid "$backend_pid"; backend_pid=""; }

sql() { sqlite3 -batch -noheader -cmd ".timeout 60000" "$1" "$2"; }
