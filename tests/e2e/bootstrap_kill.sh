#!/usr/bin/env bash
# The real ombrel-backend killed with SIGKILL during its start-up download of
# the library and at moments around the swap, then checked: the library file
# is always the old copy or the new one, whole, and passes its integrity
# check; a restart with the download refused serves that file. Runs in a
# private network namespace so that port 8000 is its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
sql() { sqlite3 -batch -noheader "$1" "$2"; }

start_peer() {
  rm -f "$work/port"
  "$worker" --data-dir "$work/store" --port-file "$work/port" --app-token app-secret \
    "$@" 2>>"$work/peer.err" &
  peer_pid=$!
  wait_for 10 test -s "$work/port" || fail "the worker peer did not start"
  port=$(cat "$work/port")
}
start_backend() {
  HOME="$work/home" XDG_DATA_HOME="$work/xdg" OMBREL_KEY_STORE=file OMBREL_DB_PATH="$1" \
    OMBREL_WORKER_URL="http://127.0.0.1:$port" OMBREL_APP_TOKEN=app-secret \
    "$backend" >>"$work/backend.out" 2>&1 &
  backend_pid=$!
}
kill_backend() { kill -9 "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; backend_pid=""; }

# The new library: about 40 MB of passages; the old one: an empty library.
make_library "$work/latest.db" "INSERT INTO settings VALUES ('copy_marker', 'new');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
  INSERT INTO doc_chunks (doc_id, chunk_index, chunk_text) SELECT 1, i, randomblob(1000) FROM n;"
make_library "$work/old.db" "INSERT INTO settings VALUES ('copy_marker', 'old');"
make_old() {
  rm -rf "$1"; mkdir -p "$1"
  cp "$work/old.db" "$1/ombrel.db"
  printf 'not a certificate' >"$1/client.crt"  # an unreadable file counts as registered
}
# check DIR WHAT [EXPECTED]: the library is whole, old or new (or EXPECTED).
check() {
  local db=$1/ombrel.db label
  [ "$(sql "$db" "PRAGMA integrity_check")" = ok ] || fail "$2: integrity check"
  label=$(sql "$db" "SELECT value FROM settings WHERE key = 'copy_marker'")
  case "$label" in old|new) ;; *) fail "$2: library is neither old nor new ($label)" ;; esac
  if [ -n "${3:-}" ] && [ "$label" != "$3" ]; then fail "$2: library is $label, not $3"; fi
  echo "$label"
}

# 1. Killed while the peer holds the copy (it never releases it); the old
#    file stays.
dir="$work/mid"
make_old "$dir"
start_peer --latest-db "$work/latest.db" --hold "/db/latest:$(release_file never)"
start_backend "$dir/ombrel.db"
held "$work/peer.err" /db/latest 1
kill_backend
check "$dir" "killed while waiting for the copy" old >/dev/null
stop_pid "$peer_pid"
start_peer --latest-db "$work/latest.db" --cut /db/latest:5000000 --fail /db/seed:404
start_backend "$dir/ombrel.db"
wait_for 60 healthy || fail "no health reply after a cut download"
kill_backend
stop_pid "$peer_pid"
check "$dir" "after a cut download" old >/dev/null
echo "cut download: the old library stayed"

# 2. Kills at a spread of moments through download, check and swap.
start_peer --latest-db "$work/latest.db"
seen_old=0; seen_new=0
for delay in 0.05 0.1 0.2 0.3 0.4 0.5 0.6 0.8 1.0 1.3 1.6 2.0; do
  dir="$work/kill-$delay"
  make_old "$dir"
  start_backend "$dir/ombrel.db"
  sleep "$delay"
  kill_backend
  label=$(check "$dir" "killed after ${delay}s")
  [ "$label" = old ] && seen_old=$((seen_old + 1)) || seen_new=$((seen_new + 1))
done
echo "kills around the swap: $seen_old old, $seen_new new, all whole"

# 3. A restart finishes the download and serves the new library.
dir="$work/kill-0.05"
start_backend "$dir/ombrel.db"
wait_for 60 healthy || fail "no health reply after the restart"
kill_backend
check "$dir" "restart" new >/dev/null
echo "bootstrap kills: all checks passed"
