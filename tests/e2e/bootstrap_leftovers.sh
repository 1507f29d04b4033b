#!/usr/bin/env bash
# The first-launch download of the real ombrel-backend leaves no temporary
# file behind: not after a cut download, not after both endpoints failed
# (with progress never past 100%), not after a success, and a temporary copy
# that a SIGKILL left mid-download is gone after the next start. Runs in a
# private network namespace so that port 8000 is its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
. "$(dirname "$0")/lib/worker_backend.sh"

make_old() {
  rm -rf "$1"; mkdir -p "$1"
  sql "$1/ombrel.db" "CREATE TABLE marker (label TEXT); INSERT INTO marker VALUES ('old');"
  printf 'not a certificate' >"$1/client.crt"  # an unreadable file counts as registered
}
# no_temporary DIR WHAT: nothing of the download's temporary copy is left.
no_temporary() {
  local left
  left=$(cd "$1" && ls -d ombrel.db.tmp* 2>/dev/null || true)
  [ -z "$left" ] || fail "$2: left $left"
}
progress() { curl -s http://127.0.0.1:8000/api/bootstrap-progress; }
download_ended() { progress | grep -q '"active": false'; }

# The new library: about 4 MB of passages.
make_library "$work/latest.db" "INSERT INTO settings VALUES ('copy_marker', 'new');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)
  INSERT INTO doc_chunks (doc_id, chunk_index, chunk_text) SELECT 1, i, randomblob(1000) FROM n;"
cp "$work/latest.db" "$work/seed.db"

# 1. Both endpoints cut after 3 MB of their 4 MB copy: the start-up download
#    fails, nothing is left; a download on request fails the same way and
#    its progress never passes 100%.
dir="$work/cut"
make_old "$dir"
start_peer --latest-db "$work/latest.db" --seed-db "$work/seed.db" \
  --cut /db/latest:3000000 --cut /db/seed:3000000
start_backend "$dir/ombrel.db"
wait_for 60 healthy || fail "no health reply after a cut download"
no_temporary "$dir" "cut start-up download"
curl -s -X POST http://127.0.0.1:8000/api/bootstrap-download | grep -q '"ok": true' ||
  fail "the download on request did not start"
wait_for 60 download_ended || fail "the download on request never ended"
p=$(progress)
case "$p" in
  *'"error": "Download failed from all endpoints"'*) ;;
  *) fail "progress after two cut downloads: $p" ;;
esac
pct=$(printf '%s' "$p" | sed -n 's/.*"pct": \([0-9]*\).*/\1/p')
[ -n "$pct" ] && [ "$pct" -le 100 ] || fail "progress past the whole: $p"
no_temporary "$dir" "cut download on request"
kill_backend
[ "$(sql "$dir/ombrel.db" "SELECT label FROM marker")" = old ] || fail "a cut download replaced the library"
echo "cut downloads: no temporary file, progress $pct%"

# 2. Both endpoints refuse: nothing is written, nothing is left.
dir="$work/refused"
make_old "$dir"
start_peer --latest-db "$work/latest.db" --fail /db/latest:500 --fail /db/seed:500
start_backend "$dir/ombrel.db"
wait_for 60 healthy || fail "no health reply after refused downloads"
no_temporary "$dir" "refused downloads"
kill_backend
echo "refused downloads: no temporary file"

# 3. Killed while the copy arrives: the temporary copy stays behind the
#    kill; the next start (downloads refused) removes it and serves the old
#    library. Then a start that downloads leaves nothing beside the new one.
dir="$work/killed"
make_old "$dir"
# The peer holds the seed copy, never to release it: the kill comes while
# it is held.
start_peer --latest-db "$work/latest.db" --cut /db/latest:3000000 --hold "/db/seed:$(release_file never)"
start_backend "$dir/ombrel.db"
held "$work/peer.err" /db/seed 1
# The cut copy's temporary file was removed; the seed copy's is not begun.
no_temporary "$dir" "after the cut copy"
kill_backend
# A temporary copy as a kill mid-body leaves it, with an SQLite connection's
# files beside it.
head -c 2000000 "$work/latest.db" >"$dir/ombrel.db.tmp"
printf 'x' >"$dir/ombrel.db.tmp-wal"
printf 'x' >"$dir/ombrel.db.tmp-shm"
start_peer --latest-db "$work/latest.db" --fail /db/latest:500 --fail /db/seed:500
start_backend "$dir/ombrel.db"
wait_for 60 healthy || fail "no health reply after the kill"
no_temporary "$dir" "restart after the kill"
kill_backend
[ "$(sql "$dir/ombrel.db" "SELECT label FROM marker")" = old ] || fail "the restart changed the library"

start_peer --latest-db "$work/latest.db"
start_backend "$dir/ombrel.db"
wait_for 60 healthy || fail "no health reply after a download"
kill_backend
[ "$(sql "$dir/ombrel.db" "SELECT value FROM settings WHERE key = 'copy_marker'")" = new ] ||
  fail "the download did not replace the library"
no_temporary "$dir" "a finished download"
echo "bootstrap leftovers: all checks passed"
