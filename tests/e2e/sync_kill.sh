#!/usr/bin/env bash
# The real ombrel-backend killed with SIGKILL during pulls and pushes against
# the loopback database server over TLS (device registered through the
# service), then checked: the library passes its integrity check, is the old
# copy or the new one (or stands at the last whole patch), and its
# unpublished changes are still in the library and in op_log. A restart
# clears what the killed run left and finishes the pull. Runs in a private
# network namespace so that port 8000 is its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
dbserver="$OMBREL_BIN/ombrel-peer-dbserver"
sql() { sqlite3 -batch -noheader -cmd ".timeout 60000" "$1" "$2"; }

# Test CA and the server's certificate for 127.0.0.1.
. "$(dirname "$0")/lib/test_pki.sh"
pki="$work/pki"
make_test_pki "$pki"

start_peer() {
  stop_pid "$peer_pid"
  rm -f "$work/port"
  touch "$work/peer.err"
  err_lines=$(wc -l <"$work/peer.err")
  "$dbserver" --data-dir "$work/server" --port-file "$work/port" --tls-cert "$pki/server.pem" \
    --tls-key "$pki/server.key" --ca-cert "$pki/ca.pem" --ca-key "$pki/ca.key" \
    --token db-secret --editor-token editor-secret --allow user@example.org \
    "$@" 2>>"$work/peer.err" &
  peer_pid=$!
  wait_for 10 test -s "$work/port" || fail "the database-server peer did not start"
  port=$(cat "$work/port")
}
start_backend() {  # start_backend DIR: serves DIR/ombrel.db, waits for health
  HOME="$work/home" XDG_DATA_HOME="$work/xdg" OMBREL_KEY_STORE=file OMBREL_DB_PATH="$1/ombrel.db" \
    OMBREL_DB_SERVER_URL="https://127.0.0.1:$port" OMBREL_DB_SERVER_TOKEN=db-secret \
    OMBREL_EDITOR_TOKEN=editor-secret SSL_CERT_FILE="$pki/ca.pem" \
    "$backend" >>"$work/backend.out" 2>&1 &
  backend_pid=$!
  wait_for 60 healthy || fail "no health reply from the backend on $1"
}
kill_backend() { stop_pid "$backend_pid"; backend_pid=""; }
post() { curl -s -N -X POST "http://127.0.0.1:8000$1"; }
last_line() { post "$1" | tail -n 1; }
# hold PATH: the peer's first call of PATH waits until the peer is stopped.
hold() { echo "--hold" "$1:$(release_file never):1:1"; }
# wait_held PATH: the peer started last holds its call of PATH.
holds_now() { tail -n +"$(( err_lines + 1 ))" "$work/peer.err" | grep -qxF "holding $1"; }
wait_held() { wait_for 60 holds_now "$1" || fail "the peer never held $1"; }

start_peer

# The editor's library: about 40 MB (passages, outside the change log), one
# document, published whole as version 1.
editor="$work/editor"; mkdir -p "$editor"
start_backend "$editor"
register() {
  curl -s -X POST -H 'Content-Type: application/json' -d '{"email": "user@example.org"}' \
    http://127.0.0.1:8000/api/auth/register | grep -q cert_expires || fail "registration failed"
}
register
sql "$editor/ombrel.db" "INSERT INTO docs (id, folder_path, title, body, rel_path)
  VALUES (1, '', 'NewOnly', 'server text', 'r1'); DELETE FROM op_log;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
  INSERT INTO doc_chunks (doc_id, chunk_index, chunk_text) SELECT 1, i, randomblob(1000) FROM n;"
last_line /api/admin/db-push | grep -q '"version": 1' || fail "the first push failed"
kill_backend

# The second device's library: an old document and an unpublished one.
reader="$work/reader"; mkdir -p "$reader"
start_backend "$reader"
register
kill_backend
sql "$reader/ombrel.db" "INSERT INTO docs (id, folder_path, title, body, rel_path)
  VALUES (500, '', 'OldOnly', 'old', 'r500'); DELETE FROM op_log;
  INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (900, '', 'Mine', 'mine', 'r900');"
mine_log=$(sql "$reader/ombrel.db" "SELECT group_concat(sql_text, '|') FROM op_log")
[ -n "$mine_log" ] || fail "no unpublished change to keep"

# check DIR WHAT: whole; old (OldOnly, version 0) or new (NewOnly, version
# 1); the unpublished document and its log rows kept either way.
check() {
  local db=$1/ombrel.db titles version
  [ "$(sql "$db" "PRAGMA integrity_check")" = ok ] || fail "$2: integrity check"
  titles=$(sql "$db" "SELECT group_concat(title, ',') FROM (SELECT title FROM docs ORDER BY id)")
  version=$(sql "$db" "SELECT value FROM settings WHERE key = 'db_version'")
  case "$titles/$version" in
    "OldOnly,Mine/0") echo old ;;
    "NewOnly,Mine/1") echo new ;;
    *) fail "$2: library is neither old nor new ($titles, version $version)" ;;
  esac
  [ "$(sql "$db" "SELECT group_concat(sql_text, '|') FROM op_log")" = "$mine_log" ] ||
    fail "$2: the unpublished change left op_log"
}

# 1. A whole pull killed while the server holds the copy, then finished
#    by a restart (which clears the temporary file).
start_peer $(hold /db/latest)
dir="$work/pull-stalled"; cp -r "$reader" "$dir"
start_backend "$dir"
post /api/admin/db-pull >/dev/null &
wait_held /db/latest
kill_backend
check "$dir" "killed while the copy stalled" | grep -qx old || fail "stalled pull: not the old library"
start_backend "$dir"
[ ! -e "$dir/ombrel.db.pull_tmp" ] || fail "the restart left the temporary file"
last_line /api/admin/db-pull | grep -q '"Database updated."' || fail "the pull after a restart failed"
kill_backend
[ "$(check "$dir" "restarted pull")" = new ] || fail "the restarted pull did not bring the new library"
echo "stalled whole pull: old library kept, the restart finished it"

# 2. Whole pulls killed at a spread of moments through download, check,
#    merge and swap.
start_peer
seen_old=0; seen_new=0
for delay in 0.05 0.1 0.15 0.2 0.3 0.4 0.5 0.6 0.8 1.0 1.3; do
  dir="$work/pull-$delay"; cp -r "$reader" "$dir"
  start_backend "$dir"
  post /api/admin/db-pull >/dev/null &
  sleep "$delay"
  kill_backend
  label=$(check "$dir" "pull killed after ${delay}s")
  [ "$label" = old ] && seen_old=$((seen_old + 1)) || seen_new=$((seen_new + 1))
done
echo "whole pulls killed: $seen_old old, $seen_new new, all whole with the local change"

# 3. A patch pull killed while the server holds the second of three
#    patches: with an unpublished change the chain is fetched whole before
#    any of it is applied, so nothing is applied; the local change stays.
dir="$work/patches"; cp -r "$work/pull-stalled" "$dir"  # at version 1
start_backend "$editor"
for t in Two Three Four; do
  sql "$editor/ombrel.db" "UPDATE docs SET title = 'New$t' WHERE id = 1"
  last_line /api/admin/db-push | grep -q '"type": "done"' || fail "patch push $t failed"
done
kill_backend
start_peer $(hold /db/patch/2)
start_backend "$dir"
post /api/admin/db-pull >/dev/null &
wait_held /db/patch/2
kill_backend
db="$dir/ombrel.db"
[ "$(sql "$db" "PRAGMA integrity_check")" = ok ] || fail "patch pull: integrity check"
[ "$(sql "$db" "SELECT value FROM settings WHERE key = 'db_version'")" = 1 ] ||
  fail "patch pull: a patch was applied before the chain was fetched"
[ "$(sql "$db" "SELECT title FROM docs WHERE id = 1")" = NewOnly ] || fail "patch pull: a patch was applied"
[ "$(sql "$db" "SELECT group_concat(sql_text, '|') FROM op_log")" = "$mine_log" ] ||
  fail "patch pull: op_log is not the local change alone"
start_backend "$dir"
last_line /api/admin/db-pull | grep -q 'via patches' || fail "the patch pull after a restart failed"
kill_backend
[ "$(sql "$db" "SELECT value FROM settings WHERE key = 'db_version'")" = 4 ] || fail "restart: not at 4"
echo "patch pull killed mid-chain: nothing applied, local change kept"

# 4. Pushes killed while the server holds them: the log and the version
#    stay; a forced push's snapshot is cleared by the restart.
sql "$editor/ombrel.db" "UPDATE docs SET title = 'Edited' WHERE id = 1"
edit_log=$(sql "$editor/ombrel.db" "SELECT group_concat(sql_text, '|') FROM op_log")
for kind in patch whole; do
  if [ "$kind" = patch ]; then path=/db/apply-patch; route=/api/admin/db-push
  else path=/db/latest; route=/api/admin/db-force-push; fi
  start_peer $(hold "$path")
  start_backend "$editor"
  post "$route" >/dev/null &
  wait_held "$path"
  kill_backend
  db="$editor/ombrel.db"
  [ "$(sql "$db" "PRAGMA integrity_check")" = ok ] || fail "$kind push: integrity check"
  [ "$(sql "$db" "SELECT group_concat(sql_text, '|') FROM op_log")" = "$edit_log" ] ||
    fail "$kind push: op_log changed"
  [ "$(sql "$db" "SELECT value FROM settings WHERE key = 'db_version'")" = 4 ] ||
    fail "$kind push: the version moved"
  start_backend "$editor"
  [ ! -e "$editor/ombrel.db.push_snapshot" ] || fail "$kind push: the restart left the snapshot"
  kill_backend
done
echo "sync kills: all checks passed"
