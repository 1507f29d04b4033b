#!/usr/bin/env bash
# The real ombrel-backend killed with SIGKILL during a document save, while
# the worker peer holds one of the save's remote calls (the upload of the
# page, the delete of the old vector points, the upsert of the new ones),
# for the plain-text save and the HTML save. Every call comes after the
# save's commit, so the row holds the new text at each kill, with the page
# due and the passages pending. After a restart the start-up pass has sent
# the page and stored the passages: the row, the stored object and the
# passages agree. Runs in a private network namespace so that port 8000 is
# its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
. "$(dirname "$0")/lib/worker_backend.sh"

holding() { grep -cxF "holding $1" "$work/peer.err" 2>/dev/null || true; }
# completed DB: nothing due or pending, and every document has passage rows.
completed() {
  [ "$(sql "$1" "SELECT COUNT(*) FROM pending_uploads")" = 0 ] &&
    [ "$(sql "$1" "SELECT COUNT(*) FROM pending_passages")" = 0 ] &&
    [ "$(sql "$1" "SELECT COUNT(*) FROM docs WHERE id NOT IN (SELECT doc_id FROM doc_chunks)")" = 0 ]
}

old_text="The Self is not born, nor does it die. It has not come into being, nor will it come again."
new_text="Unborn, eternal, everlasting, ancient, it is not slain when the body is slain."
printf '<html><body><p>%s</p></body></html>' "$old_text" >"$work/a.html"
printf '<html><body><p>%s</p></body></html>' "Weapons do not cut it, fire does not burn it." >"$work/b.html"

# A library of two imported documents with their passages, points and
# stored pages.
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
[ "$(sql "$seed/ombrel.db" "SELECT storage_url FROM docs WHERE id = 1")" = documents/1.html ] ||
  fail "the import stored no page for document 1"
stop_pid "$peer_pid"; peer_pid=""
cp -r "$work/store" "$work/seed_store"
object="$work/store/objects/documents/1.html"
plain_page="<!DOCTYPE html>
<html><head><meta charset=\"utf-8\"><title>01_a</title></head><body><p>$new_text</p></body></html>"

for case in plain:/r2/upload plain:/qdrant/delete plain:/qdrant/upsert html:/r2/upload; do
  route=${case%%:*} call=${case#*:}
  dir="$work/kill_${route}${call//\//_}"
  rm -rf "$dir" "$work/store"; cp -r "$seed" "$dir"; cp -r "$work/seed_store" "$work/store"
  # Held for good: the release file is never made.
  start_peer --hold "$call:$(release_file "never")"
  start_backend "$dir/ombrel.db"
  wait_for 60 healthy || fail "no health reply on $dir/ombrel.db"
  before=$(holding "$call")
  if [ "$route" = plain ]; then
    curl -s -X PUT -H 'Content-Type: application/json' \
      -d "{\"title\": \"01_a\", \"body\": \"$new_text\"}" http://127.0.0.1:8000/api/doc/1 \
      >/dev/null 2>&1 &
  else
    curl -s -X PUT -H 'Content-Type: application/json' \
      -d "{\"title\": \"01_a\", \"html\": \"<p>$new_text</p>\"}" http://127.0.0.1:8000/api/doc/1/html \
      >/dev/null 2>&1 &
  fi
  curl_pid=$!
  held "$work/peer.err" "$call" $((before + 1))
  kill_backend
  wait "$curl_pid" 2>/dev/null || true
  db="$dir/ombrel.db"
  [ "$(sql "$db" "PRAGMA integrity_check")" = ok ] || fail "$case: integrity check"
  body=$(sql "$db" "SELECT body FROM docs WHERE id = 1")
  due=$(sql "$db" "SELECT COUNT(*) FROM pending_uploads WHERE doc_id = 1")
  marked=$(sql "$db" "SELECT COUNT(*) FROM pending_passages WHERE doc_id = 1")
  rows=$(sql "$db" "SELECT COUNT(*) FROM doc_chunks WHERE doc_id = 1")
  # The save committed before its first remote call.
  [ "$body" = "$new_text" ] || fail "$case: the body is not the saved one"
  case "$case" in
    plain:/r2/upload)
      [ "$due" = 1 ] || fail "$case: the page is not due"
      [ "$marked" = 1 ] || fail "$case: no pending mark ($rows passage rows)" ;;
    html:/r2/upload)
      # The HTML save keeps its old passages until its page is stored.
      [ "$due" = 1 ] || fail "$case: the page is not due"
      [ "$rows" -gt 0 ] || fail "$case: the old passages went before the page was stored" ;;
    *)
      [ "$due" = 0 ] || fail "$case: the page is still due after its upload"
      [ "$marked" = 1 ] || fail "$case: no pending mark ($rows passage rows)" ;;
  esac
  grep -qF "$old_text" "$object" || [ "$due" = 0 ] || fail "$case: the page went up before the kill"
  start_peer
  start_backend "$db"
  wait_for 60 healthy || fail "no health reply on $db"
  wait_for 60 completed "$db" || fail "$case: the restart did not complete the save"
  kill_backend
  title=$(sql "$db" "SELECT title FROM docs WHERE id = 1")
  [ "$title" = 01_a ] || fail "$case: the title is $title"
  if [ "$route" = plain ]; then
    [ "$(cat "$object")" = "$plain_page" ] || fail "$case: the stored page is not the row's: $(cat "$object")"
  else
    grep -qF "<p>$new_text</p>" "$object" || fail "$case: the stored page is not the row's: $(cat "$object")"
    grep -qF "$old_text" "$object" && fail "$case: the stored page keeps the old text"
  fi
  [ "$(sql "$db" "SELECT GROUP_CONCAT(chunk_text) FROM doc_chunks WHERE doc_id = 1")" = "$body" ] ||
    fail "$case: the passages are not those of the body"
  echo "save killed at $case: row, stored page and passages agree after the restart"
done
echo "save kills: all checks passed"
