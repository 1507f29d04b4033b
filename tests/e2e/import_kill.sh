#!/usr/bin/env bash
# The real ombrel-backend killed with SIGKILL in the middle of an import while
# the worker peer holds one call, as the desktop program ends it when its
# window closes:
#   1. a folder index during a held upload,
#   2. a folder index during a held /embed,
#   3. a folder index between the passage commit and the vector upsert,
#   4. a single-file import during a held upload.
# After each kill, a restart and a second run leave every document whole:
# its stored object, its passages and their points (in the database and in
# the peer, which keeps running), no pending mark, PRAGMA integrity_check ok
# and the three full-text tables passing their integrity-check command.
set -euo pipefail
: "${OMBREL_BIN:?}" "${OMBREL_SRC:?}"
if [ "${OMBREL_IN_NETNS:-}" != 1 ]; then
  exec "$OMBREL_SRC/scripts/isolated-net" bash "$0" "$@"
fi

backend="$OMBREL_BIN/ombrel-backend"
peer_bin="$OMBREL_BIN/ombrel-peer-worker"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
api=http://127.0.0.1:8000
peer_port=8471

# wait_for SECONDS COMMAND...: until the command succeeds. The limit only
# catches a hang, so it is never under a minute, whatever the caller gives.
wait_for() {
  local tries=$(( ($1 < 60 ? 60 : $1) * 10 )); shift
  for _ in $(seq 1 "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

sql() { sqlite3 -batch -noheader -cmd '.timeout 60000' "$db" "$@"; }

# The peer holds a call given --hold PATH:$case_dir/release:1:1 until the
# release file exists; `held PATH` waits until it says so.
held() { wait_for 60 grep -qxF "holding $1" "$case_dir/peer.out" || fail "$case_dir: $1 was never held"; }
# answers PATH: how many calls of PATH the peer's request log records.
answers() { grep -cF "\"path\":\"$1\"" "$case_dir/peer.log" || true; }
more_answers() { [ "$(answers "$1")" -gt "$2" ]; }

# A tree of 6 documents in 3 folders.
make_tree() {
  local root=$1
  mkdir -p "$root/Early" "$root/Late"
  for i in 1 2; do
    printf '<html><body><p>Early essay %s on the unborn and eternal Self.</p><p>%s</p></body></html>' \
      "$i" "$(printf 'Verse %s of the early part. ' $(seq 1 40))" >"$root/Early/0${i}_Early.html"
    printf '<html><body><p>Late essay %s: the ancient one is not slain.</p></body></html>' "$i" \
      >"$root/Late/0${i}_Late.html"
  done
  printf '<p>The index of the whole.</p>' >"$root/_index.html"
  printf '{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0 A summary in RTF.\\par}' >"$root/Summary.rtf"
}

start_peer() {  # start_peer DATA_DIR [--hold ...]
  local data=$1; shift
  "$peer_bin" --data-dir "$data" --port "$peer_port" --app-token app-secret \
    --editor-token editor-secret "$@" >"$case_dir/peer.out" 2>&1 &
  peer_pid=$!
  pids+=("$peer_pid")
  wait_for 10 curl -s -o /dev/null "http://127.0.0.1:$peer_port/r2/list" -d '{}' \
    || fail "the worker peer did not start"
}

start_backend() {
  OMBREL_DB_PATH="$db" "$backend" >>"$case_dir/backend.out" 2>&1 &
  backend_pid=$!
  pids+=("$backend_pid")
  wait_for 60 curl -sf "$api/api/health" || fail "no health reply"
}

kill_backend() {
  kill -9 "$backend_pid" 2>/dev/null || true
  wait "$backend_pid" 2>/dev/null || true
}

# Every document whole, the database and its full-text tables intact.
check_library() {
  local label=$1 expected_docs=$2
  [ "$(sql 'PRAGMA integrity_check')" = ok ] || fail "$label: integrity_check"
  for t in docs_fts docs_fts_nd docs_fts_ai; do
    sql "INSERT INTO $t($t, rank) VALUES('integrity-check', 1)" || fail "$label: $t integrity-check"
  done
  [ "$(sql 'SELECT COUNT(*) FROM docs')" = "$expected_docs" ] \
    || fail "$label: $(sql 'SELECT COUNT(*) FROM docs') documents, expected $expected_docs"
  local bad
  bad=$(sql "SELECT id FROM docs WHERE storage_url IS NOT 'documents/' || id || '.html'
             OR NOT EXISTS (SELECT 1 FROM doc_chunks c WHERE c.doc_id = docs.id)")
  [ -z "$bad" ] || fail "$label: documents without key or passages: $bad"
  [ "$(sql 'SELECT COUNT(*) FROM pending_passages')" = 0 ] || fail "$label: pending marks left"
  [ -z "$(sql 'SELECT doc_id, chunk_index FROM doc_chunks GROUP BY 1, 2 HAVING COUNT(*) > 1')" ] \
    || fail "$label: passages stored twice"
  for key in $(sql 'SELECT storage_url FROM docs'); do
    [ -s "$peer_data/objects/$key" ] || fail "$label: object $key missing in the peer"
  done
  local points rows
  points=$(curl -s "http://127.0.0.1:$peer_port/qdrant/search" -d '{"vector": [0], "limit": 1000000}' \
    | grep -o '"id":[0-9]*' | cut -d: -f2 | sort -n | tr '\n' ' ')
  rows=$(sql 'SELECT id FROM doc_chunks ORDER BY id' | tr '\n' ' ')
  [ "$points" = "$rows" ] || fail "$label: points [$points] but passage rows [$rows]"
}

index_run() {  # index_run OUT: a whole index stream of the tree into OUT
  curl -s -N --max-time 120 "$api/api/index" -H 'Content-Type: application/json' \
    -d "{\"path\": \"$tree\"}" >"$1" || true
}

# One folder-index case: hold the first call of PATH, wait until READY (a
# shell condition) holds, kill, restart, index again; then let the held call
# of the killed run land in the peer, and check. With PEER_DOWN the peer is
# away while the service restarts, so the start-up pass cannot finish the
# documents and the second index run must.
kill_case() {
  local name=$1 held_path=$2 ready=$3 peer_down=${4:-}
  case_dir="$work/$name"; mkdir -p "$case_dir/lib"
  db="$case_dir/lib/ombrel.db"; tree="$case_dir/Essays"; peer_data="$case_dir/peer"
  make_tree "$tree"
  printf 'OMBREL_WORKER_URL=http://127.0.0.1:%s\nOMBREL_APP_TOKEN=app-secret\nOMBREL_EDITOR_TOKEN=editor-secret\n' \
    "$peer_port" >"$case_dir/lib/.env"
  start_peer "$peer_data" --hold "$held_path:$case_dir/release:1:1" --request-log "$case_dir/peer.log"
  start_backend
  index_run "$case_dir/first.ndjson" &
  local stream=$!
  wait_for 60 grep -q indexing_docs "$case_dir/first.ndjson" || fail "$name: no document phase"
  wait_for 60 eval "$ready" || fail "$name: never reached: $ready"
  held "$held_path"
  kill_backend
  wait "$stream" 2>/dev/null || true
  grep -q '"complete"' "$case_dir/first.ndjson" && fail "$name: the first run finished before the kill"
  if [ "$name" = upload ]; then
    [ "$(sql 'SELECT COUNT(*) FROM docs')" = 0 ] || fail "upload: rows were visible before their upload"
  fi

  if [ -n "$peer_down" ]; then
    kill -9 "$peer_pid"; wait "$peer_pid" 2>/dev/null || true
    start_backend
    # The start-up pass tries the pending documents and gives up.
    wait_for 60 grep -q 'pending passages not completed' "$case_dir/backend.out" \
      || fail "$name: the start-up pass did not try the pending documents"
    start_peer "$peer_data"
  else
    start_backend
  fi
  index_run "$case_dir/second.ndjson"
  local done_line
  done_line=$(tail -n 1 "$case_dir/second.ndjson")
  echo "$name: after the kill: $done_line"
  case "$done_line" in
    *'"type": "complete"'*'"docs_errors": 0'*) ;;
    *) fail "$name: second run: $done_line" ;;
  esac
  # Completed documents count as indexed (or as skipped when the start-up
  # pass finished them first); together they are all six.
  local n
  n=$(echo "$done_line" | sed -E 's/.*"docs_indexed": ([0-9]+), "docs_skipped": ([0-9]+).*/\1+\2/' | bc)
  [ "$n" = 6 ] || fail "$name: indexed + skipped = $n"
  # The held call of the killed run lands last (a peer still running
  # answers it after the second run), and changes nothing that counts.
  if [ -z "$peer_down" ]; then
    local before
    before=$(answers "$held_path")
    : >"$case_dir/release"
    wait_for 60 more_answers "$held_path" "$before" || fail "$name: the held call never landed"
  fi
  check_library "$name" 6
  kill_backend
  kill -9 "$peer_pid"; wait "$peer_pid" 2>/dev/null || true
}

# 1. The other uploads have landed, the first one is held; nothing is
# recorded before all uploads are done, so the kill leaves no row.
kill_case upload /r2/upload 'grep -q /r2/upload "$case_dir/peer.log"'
# 2. Rows with their keys, no passages yet; the second index run itself
# completes them.
kill_case embed /embed '[ "$(sql "SELECT COUNT(*) FROM docs WHERE storage_url IS NOT NULL")" = 6 ]' \
  peer-down
grep -q '"docs_indexed": 6' "$work/embed/second.ndjson" || fail "embed: the second run did not complete them"
# 3. Passage rows committed, their points not yet written.
kill_case upsert /qdrant/upsert '[ "$(sql "SELECT COUNT(*) > 0 FROM doc_chunks")" = 1 ]'
grep -q '"docs_skipped": 0' "$work/upload/second.ndjson" || fail "upload: second run skipped documents"

# 4. Single-file import killed during its upload: no row is left, and the
# retry imports the file under the same number.
case_dir="$work/single"; mkdir -p "$case_dir/lib"
db="$case_dir/lib/ombrel.db"; peer_data="$case_dir/peer"
printf '<p>A single file, imported alone.</p>' >"$case_dir/one.html"
printf 'OMBREL_WORKER_URL=http://127.0.0.1:%s\nOMBREL_APP_TOKEN=app-secret\nOMBREL_EDITOR_TOKEN=editor-secret\n' \
  "$peer_port" >"$case_dir/lib/.env"
start_peer "$peer_data" --hold "/r2/upload:$case_dir/release:1:1"
start_backend
curl -s --max-time 60 "$api/api/import-files" -H 'Content-Type: application/json' \
  -d "{\"file_paths\": [\"$case_dir/one.html\"]}" >/dev/null &
request=$!
held /r2/upload
kill_backend
wait "$request" 2>/dev/null || true
start_backend
[ "$(sql 'SELECT COUNT(*) FROM docs')" = 0 ] || fail "single: a row outlived the kill"
reply=$(curl -s --max-time 60 "$api/api/import-files" -H 'Content-Type: application/json' \
  -d "{\"file_paths\": [\"$case_dir/one.html\"]}")
case "$reply" in
  *'"title": "01_one"'*) ;;
  *) fail "single: retry: $reply" ;;
esac
check_library single 1
echo "import kill: all checks passed"
