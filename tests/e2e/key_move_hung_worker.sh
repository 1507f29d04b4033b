#!/usr/bin/env bash
# The start-up move of stored HTML to id-based keys never holds the real
# ombrel-backend's start: with a worker that takes every existence test and
# never answers it, health answers within 5 s while the move waits, the
# library is served, and the hung call ends in a logged error.
# Runs in a private network namespace so that port 8000 is its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
. "$(dirname "$0")/lib/worker_backend.sh"

flag_set() { [ "$(sql "$1" "SELECT COUNT(*) FROM settings WHERE key = 'r2_id_key_migration'")" = 1 ]; }

# A library with four documents under keys of the older form.
dir="$work/lib"; mkdir -p "$dir"
start_peer
start_backend "$dir/ombrel.db"
wait_for 30 healthy || fail "no health reply on a new library"
wait_for 30 flag_set "$dir/ombrel.db" || fail "the move never ended on a new library"
kill_backend
sql "$dir/ombrel.db" "INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url) VALUES
  (1, 'Lib', 'a', 'alpha', 'Lib/a.html', 'html', 'documents/Lib/a.html'),
  (2, 'Lib', 'b', 'beta', 'Lib/b.html', 'html', 'documents/Lib/b.html'),
  (3, 'Lib', 'c', 'gamma', 'Lib/c.html', 'html', 'documents/Lib/c.html'),
  (4, 'Lib', 'd', 'delta', 'Lib/d.html', 'html', 'documents/Lib/d.html');
  DELETE FROM settings WHERE key = 'r2_id_key_migration';"

# The worker holds every existence test far longer than the test runs.
start_peer --stall /r2/exists:600000
start_backend "$dir/ombrel.db"
wait_for 60 grep -q "stalling /r2/exists" "$work/peer.err" || fail "the key move never called the worker"
# The move is under way and hung: the service answers all the same, within
# 5 s (before, it did not listen until every key's call had timed out).
curl -sf --max-time 5 http://127.0.0.1:8000/api/health >"$work/health" ||
  fail "no health reply within 5 s while the key move waits on the worker"
grep -q healthy "$work/health" || fail "health: $(cat "$work/health")"
curl -sf --max-time 5 http://127.0.0.1:8000/api/tree >/dev/null || fail "the tree is not served during the move"
# The hung call ends in a logged error; the document keeps its key.
wait_for 90 grep -q "Key move failed for document 1" "$dir/ombrel.log" ||
  fail "no logged error for the hung worker"
[ "$(sql "$dir/ombrel.db" "SELECT storage_url FROM docs WHERE id = 1")" = documents/Lib/a.html ] ||
  fail "the failed move changed the key"
kill_backend
echo "key move with a hung worker: health answered during the move, the failure logged"
