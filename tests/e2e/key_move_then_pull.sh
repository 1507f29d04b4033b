#!/usr/bin/env bash
# A pull asked for while the start-up move of stored HTML to id-based keys
# runs waits for the move and then goes on, where it used to be refused with
# "Another sync is already running." although no sync ran. The worker holds
# the move's first existence test until the pull is seen waiting.
# Runs in a private network namespace so that port 8000 is its own.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
. "$(dirname "$0")/lib/worker_backend.sh"

flag_set() { [ "$(sql "$1" "SELECT COUNT(*) FROM settings WHERE key = 'r2_id_key_migration'")" = 1 ]; }

# A library with one document under a key of the older form, the move not
# yet done.
dir="$work/lib"; mkdir -p "$dir"
make_library "$dir/ombrel.db" "INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url)
  VALUES (1, 'Lib', 'a', 'alpha', 'Lib/a.html', 'html', 'documents/Lib/a.html');
  DELETE FROM settings WHERE key = 'r2_id_key_migration';"

start_peer --hold "/r2/exists:$(release_file move)"
start_backend "$dir/ombrel.db"
held "$work/peer.err" /r2/exists 1
curl -sN --max-time 120 -X POST http://127.0.0.1:8000/api/admin/db-pull >"$work/pull" &
pull_pid=$!
wait_for 60 grep -q "A transfer waits for the start-up move of stored copies" "$dir/ombrel.log" ||
  fail "the pull did not wait for the move: $(cat "$work/pull")"
release move
wait "$pull_pid" || fail "the pull did not end after the move: $(cat "$work/pull")"
flag_set "$dir/ombrel.db" || fail "the move did not end"
first=$(head -n 1 "$work/pull")
case "$first" in *'"Checking server'*) ;; *) fail "the pull began with: $first" ;; esac
if grep -q "Another sync is already running" "$work/pull"; then fail "the pull was refused: $(cat "$work/pull")"; fi
# The store holds no object under the old key, so the move cleared it.
[ -z "$(sql "$dir/ombrel.db" "SELECT storage_url FROM docs WHERE id = 1")" ] ||
  fail "the move left the key: $(sql "$dir/ombrel.db" "SELECT storage_url FROM docs WHERE id = 1")"
kill_backend
echo "a pull during the start-up key move: waited for the move, then went on"
