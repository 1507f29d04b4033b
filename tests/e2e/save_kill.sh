#!/usr/bin/env bash
# The real ombrel-backend killed with SIGKILL during a document save, while
# the worker peer stalls each of the save's remote calls in turn (the upload
# of the page, the delete of the old vector points, the upsert of the new
# ones). After a restart every document has its passages: the save either
# never committed (old body, old passages) or left its pending mark, which
# the start-up pass completes. Runs in a private network namespace so that
# port 8000 is its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
. "$(dirname "$0")/lib/worker_backend.sh"

stalled() { grep -c "stalling $1" "$work/peer.err" 2>/dev/null || true; }
more_stalls() { [ "$(stalled "$1")" -gt "$2" ]; }
# completed DB: no pending mark, and every document has passage rows.
completed() {
  [ "$(sql "$1" "SELECT COUNT(*) FROM pending_passages")" = 0 ] &&
    [ "$(sql "$1" "SELECT COUNT(*) FROM docs WHERE id NOT IN (SELECT doc_id FROM doc_chunks)")" = 0 ]
}

old_text="The Self is not born, nor does it die. It has not come into being, nor will it come again."
new_text="Unborn, eternal, everlasting, ancient, it is not slain when the body is slain."
printf '<html><body><p>%s</p></body></html>' "$old_text" >"$work/a.html"
printf '<html><body><p>%s</p></body></html>' "Weapons do not cut it, fire does not burn it." >"$work/b.html"

# A library of two imported documents with their passages and points.
seed="$work/seed"; mkdir -p "$seed"
start_peer
start_backend "$seed/ombrel.db"
wait_for 60 healthy || fail "no health reply on $seed/ombrel.db"
imported=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"folder_path\": null, \"file_paths\": [\"$work/a.html\", \"$work/b.html\"]}" \
  http://127.0.0.1:8000/api/import-files)
case "$imported" in *'"errors": []'*) ;; *) fail "import: $imported" ;; esac
kill_backend
completed "$seed/ombrel.db" || fail "the import left a document without passages"
seed_body=$(sql "$seed/ombrel.db" "SELECT body FROM docs WHERE id = 1")

for call in /r2/upload /qdrant/delete /qdrant/upsert; do
  dir="$work/kill${call//\//_}"
  rm -rf "$dir"; cp -r "$seed" "$dir"
  start_peer --stall "$call:600000"
  start_backend "$dir/ombrel.db"
  wait_for 60 healthy || fail "no health reply on $dir/ombrel.db"
  before=$(stalled "$call")
  curl -s -X PUT -H 'Content-Type: application/json' \
    -d "{\"title\": \"01_a\", \"body\": \"$new_text\"}" http://127.0.0.1:8000/api/doc/1 \
    >/dev/null 2>&1 &
  curl_pid=$!
  wait_for 60 more_stalls "$call" "$before" || fail "the save never reached $call"
  kill_backend
  wait "$curl_pid" 2>/dev/null || true
  db="$dir/ombrel.db"
  [ "$(sql "$db" "PRAGMA integrity_check")" = ok ] || fail "$call: integrity check"
  body=$(sql "$db" "SELECT body FROM docs WHERE id = 1")
  marked=$(sql "$db" "SELECT COUNT(*) FROM pending_passages WHERE doc_id = 1")
  rows=$(sql "$db" "SELECT COUNT(*) FROM doc_chunks WHERE doc_id = 1")
  case "$call" in
    /r2/upload)
      # Killed before the commit: the old body with its passages.
      [ "$body" = "$seed_body" ] || fail "$call: the body changed before the commit"
      [ "$rows" -gt 0 ] || fail "$call: the old passages went" ;;
    *)
      # Killed after the commit: the new body, marked until its passages are stored.
      [ "$body" = "$new_text" ] || fail "$call: the body is not the saved one"
      [ "$marked" = 1 ] || fail "$call: no pending mark ($rows passage rows)" ;;
  esac
  start_peer
  start_backend "$db"
  wait_for 60 healthy || fail "no health reply on $db"
  wait_for 60 completed "$db" || fail "$call: the restart did not complete the passages"
  kill_backend
  [ "$(sql "$db" "SELECT GROUP_CONCAT(chunk_text) FROM doc_chunks WHERE doc_id = 1")" = "$body" ] ||
    fail "$call: the passages are not those of the body"
  echo "save killed at $call: every document has its passages after the restart"
done
echo "save kills: all checks passed"
