#!/usr/bin/env bash
# The real ombrel-backend killed with SIGKILL while the worker peer holds a
# call of the object-key move (at start-up and in the migration stream), then
# started again on the same file: every document still names a stored object
# with its original bytes, a later run finishes the move, and the database
# passes its integrity check. Also: a document imported while the orphan
# cleanup lists the store keeps its object. Runs in a private network
# namespace so that port 8000 is its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
# flag_set DB: the start-up key move (which runs while the service serves) is through.
flag_set() { [ "$(sqlite3 -batch -noheader -cmd ".timeout 60000" "$1" "SELECT COUNT(*) FROM settings WHERE key = 'r2_id_key_migration'")" = 1 ]; }

# start_peer STORE [peer options...]: the worker peer over plain loopback HTTP.
start_peer() {
  local store=$1; shift
  rm -f "$work/port" "$work/peer.err"
  "$worker" --data-dir "$store" --port-file "$work/port" --app-token app-secret \
    --editor-token editor-secret --request-log "$work/requests.log" "$@" 2>"$work/peer.err" &
  peer_pid=$!
  wait_for 10 test -s "$work/port" || fail "the worker peer did not start"
  port=$(cat "$work/port")
}
stop_peer() { stop_pid "$peer_pid"; peer_pid=""; }

# start_backend DB: the real program against the peer on $port.
start_backend() {
  HOME="$work/home" XDG_DATA_HOME="$work/xdg" OMBREL_KEY_STORE=file OMBREL_DB_PATH="$1" \
    OMBREL_WORKER_URL="http://127.0.0.1:$port" OMBREL_APP_TOKEN=app-secret \
    OMBREL_EDITOR_TOKEN=editor-secret "$backend" >>"$work/backend.out" 2>&1 &
  backend_pid=$!
}
kill_backend() { kill -9 "$backend_pid"; wait "$backend_pid" 2>/dev/null || true; backend_pid=""; }

sql() { sqlite3 -batch -noheader "$1" "$2"; }

# put_object STORE KEY BYTES: an object written straight into a stopped peer's folder.
put_object() { mkdir -p "$(dirname "$1/objects/$2")"; printf '%s' "$3" >"$1/objects/$2"; }

# seed_library DB STORE: a new library of four documents with keys of the
# older form, their objects in STORE, and the start-up flag as given.
seed_library() {
  local db=$1 store=$2
  start_peer "$store"
  start_backend "$db"
  wait_for 30 healthy || fail "no health reply on a new library"
  wait_for 60 flag_set "$db" || fail "the start-up key move never ended on a new library"
  kill_backend
  stop_peer
  sql "$db" "INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url) VALUES
    (1, 'Lib', 'a', 'alpha', 'Lib/a.html', 'html', 'documents/Lib/a.html'),
    (2, 'Lib', 'b', 'beta', 'Lib/b.html', 'html', 'documents/Lib/b.html'),
    (3, 'Lib', 'c', 'gamma', 'Lib/c.rtf', 'rtf', 'Documents/Lib/c.html'),
    (4, 'Lib', 'd', 'delta', 'Lib/d.html', 'html', 'documents/Lib/d.html');"
  put_object "$store" documents/Lib/a.html "<p>alpha</p>"
  put_object "$store" documents/Lib/b.html "<p>beta</p>"
  put_object "$store" Documents/Lib/c.html "<p>gamma</p>"
  put_object "$store" documents/Lib/d.html "<p>delta</p>"
}

# check_objects DB STORE WHAT: every row names an object whose bytes are the
# document's own, and the file is sound.
check_objects() {
  local db=$1 store=$2 what=$3 id key body
  while IFS='|' read -r id key body; do
    [ -n "$key" ] || fail "$what: document $id lost its key"
    [ -f "$store/objects/$key" ] || fail "$what: document $id names $key, which is not stored"
    [ "$(cat "$store/objects/$key")" = "<p>$body</p>" ] || fail "$what: $key holds other bytes"
  done < <(sql "$db" "SELECT id, COALESCE(storage_url, ''), body FROM docs ORDER BY id")
  [ "$(sql "$db" "PRAGMA integrity_check")" = ok ] || fail "$what: integrity check"
}

check_all_moved() {
  local db=$1 what=$2
  [ "$(sql "$db" "SELECT group_concat(id || ':' || storage_url, ' ') FROM docs")" = \
    "1:documents/1.html 2:documents/2.html 3:documents/3.html 4:documents/4.html" ] ||
    fail "$what: keys $(sql "$db" "SELECT group_concat(storage_url, ' ') FROM docs")"
}

# 1. Start-up move, killed while the peer holds a call: the delete of the
#    first old object (which the peer still carries out after the kill), or
#    the second existence test (after the first document was moved).
for case in "/r2/delete 1" "/r2/exists 2"; do
  read -r call nth <<<"$case"
  dir="$work/startup${call//\//_}"
  mkdir -p "$dir"
  seed_library "$dir/ombrel.db" "$dir/store"
  sql "$dir/ombrel.db" "DELETE FROM settings WHERE key = 'r2_id_key_migration'"
  rm -f "$work/requests.log"
  start_peer "$dir/store" --hold "$call:$(release_file "startup$nth"):$nth:$nth"
  start_backend "$dir/ombrel.db"
  held "$work/peer.err" "$call" 1
  kill_backend
  # The held call goes on after the kill and is carried out.
  release "startup$nth"
  wait_for 60 landed "$work/requests.log" "$call" "$nth" || fail "start-up: the held $call never landed"
  stop_peer
  check_objects "$dir/ombrel.db" "$dir/store" "start-up kill at $call"
  start_peer "$dir/store"
  start_backend "$dir/ombrel.db"
  wait_for 30 healthy || fail "no health reply after the start-up kill at $call"
  wait_for 60 flag_set "$dir/ombrel.db" || fail "the key move did not end after the start-up kill at $call"
  kill_backend
  stop_peer
  check_objects "$dir/ombrel.db" "$dir/store" "restart after the start-up kill at $call"
  check_all_moved "$dir/ombrel.db" "restart after the start-up kill at $call"
  echo "start-up move killed at $call: every document kept its object"
done

# 2. The migration stream, killed while the peer holds the first delete or
#    the first copy; a run after the restart finishes with no error.
for call in /r2/delete /r2/copy; do
  dir="$work/stream${call//\//_}"
  mkdir -p "$dir"
  seed_library "$dir/ombrel.db" "$dir/store"
  rm -f "$work/requests.log"
  start_peer "$dir/store" --hold "$call:$(release_file "stream${call//\//_}"):1:1"
  start_backend "$dir/ombrel.db"
  wait_for 60 healthy || fail "no health reply before the stream"
  curl -s -X POST -H 'Content-Length: 0' http://127.0.0.1:8000/api/admin/run-r2-migration \
    >"$dir/run1" 2>/dev/null &
  curl_pid=$!
  held "$work/peer.err" "$call" 1
  kill_backend
  wait "$curl_pid" 2>/dev/null || true
  release "stream${call//\//_}"
  wait_for 60 landed "$work/requests.log" "$call" 1 || fail "stream: the held $call never landed"
  stop_peer
  check_objects "$dir/ombrel.db" "$dir/store" "stream kill at $call"
  start_peer "$dir/store"
  start_backend "$dir/ombrel.db"
  wait_for 30 healthy || fail "no health reply after the stream kill at $call"
  curl -s -X POST -H 'Content-Length: 0' http://127.0.0.1:8000/api/admin/run-r2-migration >"$dir/run2"
  last=$(tail -n 1 "$dir/run2")
  case "$last" in
    '{"type": "done", "migrated": '*', "errors": 0, "total": '*'}') ;;
    *) fail "re-run after the stream kill at $call: $(cat "$dir/run2")" ;;
  esac
  status=$(curl -s http://127.0.0.1:8000/api/admin/r2-migration-status)
  [ "$status" = '{"pending": 0, "migrated": 3, "no_url": 0, "flag_set": true}' ] ||
    fail "status after the re-run: $status"
  kill_backend
  stop_peer
  check_objects "$dir/ombrel.db" "$dir/store" "re-run after the stream kill at $call"
  check_all_moved "$dir/ombrel.db" "re-run after the stream kill at $call"
  echo "migration stream killed at $call: every document kept its object, the re-run finished"
done

# 3. The orphan cleanup while the peer holds the listing: a document imported
#    meanwhile keeps its object; a true orphan goes, the seed copy stays. The
#    listing is answered only after the import was, so it names the new
#    object and the cleanup keeps it on its row, every time.
dir="$work/cleanup"
mkdir -p "$dir"
seed_library "$dir/ombrel.db" "$dir/store"
sql "$dir/ombrel.db" "UPDATE docs SET storage_url = 'documents/' || id || '.html'"
rm -rf "$dir/store/objects/documents/Lib" "$dir/store/objects/Documents"
for id in 1 2 3 4; do
  put_object "$dir/store" "documents/$id.html" "<p>$(sql "$dir/ombrel.db" "SELECT body FROM docs WHERE id = $id")</p>"
done
put_object "$dir/store" documents/Old/orphan.html "<p>old</p>"
put_object "$dir/store" db/seed.db "seed"
# The file to import lies outside the data folder, whose files are never read.
mkdir -p "$work/chosen"
printf '<html><body><p>The Self is not born, nor does it die.</p></body></html>' >"$work/chosen/new.html"
start_peer "$dir/store" --hold "/r2/list:$(release_file cleanup):1:1"
start_backend "$dir/ombrel.db"
wait_for 60 healthy || fail "no health reply before the cleanup"
curl -s -X POST -H 'Content-Length: 0' http://127.0.0.1:8000/api/admin/cleanup-r2-orphans \
  >"$dir/cleanup" &
curl_pid=$!
held "$work/peer.err" /r2/list 1
imported=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"folder_path\": null, \"file_paths\": [\"$work/chosen/new.html\"]}" http://127.0.0.1:8000/api/import-files)
case "$imported" in *'"errors": []'*) ;; *) fail "import during the listing: $imported" ;; esac
release cleanup
wait "$curl_pid" || fail "the cleanup stream failed"
new_key=$(sql "$dir/ombrel.db" "SELECT storage_url FROM docs WHERE id = 5")
[ "$new_key" = documents/5.html ] || fail "the imported document's key: $new_key"
[ -f "$dir/store/objects/documents/5.html" ] || fail "the imported document lost its object"
[ ! -e "$dir/store/objects/documents/Old/orphan.html" ] || fail "the orphan is still stored"
[ -f "$dir/store/objects/db/seed.db" ] || fail "the seed copy was deleted"
[ "$(tail -n 1 "$dir/cleanup")" = '{"type": "done", "deleted": 1, "errors": 0, "kept": 6}' ] ||
  fail "cleanup events: $(cat "$dir/cleanup")"
kill_backend
stop_peer
[ "$(sql "$dir/ombrel.db" "PRAGMA integrity_check")" = ok ] || fail "cleanup: integrity check"
echo "orphan cleanup: the document imported during the listing kept its object"
echo "object key kills: all checks passed"
