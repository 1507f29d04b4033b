#!/usr/bin/env bash
# The real ombrel-backend started on a library whose full-text tables were
# made by an older version (tokens without marks, so Indic words are cut at
# their vowel signs), killed with SIGKILL while its start-up rebuilds them:
# the old tables must be whole, with the same row counts, their integrity
# checks passing and the old tokens still found. The next start rebuilds them
# (tokens with marks, the flag set, integrity checks passing) and a search
# finds whole words.
#
# The kill lands inside the rebuild's transaction, once all three tables
# have been rebuilt in it: the service runs with the library
# tests/e2e/lib/hold_commit.c preloaded, which holds the COMMIT of the
# transaction that rebuilt the last table (saying "holding COMMIT"), never
# to release it; the service is killed while it is held.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
fixtures="$OMBREL_SRC/tests/fixtures/db"
lib="$work/lib"; db="$lib/ombrel.db"; out="$work/backend.out"
hold_commit="$OMBREL_BIN/tests/ombrel_hold_commit.so"
[ -f "$hold_commit" ] || fail "no $hold_commit: build the tests"
sql() { sqlite3 -batch -noheader -cmd '.timeout 60000' "$db" "$@"; }

# run_backend [NAME=VALUE...]: the service over $db, with those variables
# added to its environment; returns at once.
run_backend() {
  env HOME="$work/home" XDG_DATA_HOME="$work/xdg" OMBREL_KEY_STORE=file OMBREL_DB_PATH="$db" "$@" \
    "$backend" >>"$out" 2>&1 &
  backend_pid=$!
}
kill_backend() { stop_pid "$backend_pid"; backend_pid=""; }

bhagavan='भगवान'   # a whole word of every document
fragment='भगव'     # what the old tables held of it

# A library of DOCS documents as the older version left it.
make_old_library() {
  local docs=$1
  rm -rf "$lib"; mkdir -p "$lib"; : >"$out"
  run_backend
  wait_for 30 healthy || fail "the backend did not start on a new library"
  kill_backend
  sql "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $docs)
       INSERT INTO docs (folder_path, title, body, rel_path)
       SELECT 'Gita', 'Chapter ' || i,
              replace(hex(zeroblob(60)), '00', '$bhagavan उवाच ಕನ್ನಡ ನಾಡು kṛtaṃ ') || i,
              'Gita/' || i || '.txt' FROM n;
       DELETE FROM op_log;"
  sql <"$fixtures/old_tokens.sql"
}

# The three tables with their integrity checks (also against docs) passing.
check_whole() {
  local label=$1
  [ "$(sql 'PRAGMA integrity_check')" = ok ] || fail "$label: integrity_check"
  for t in docs_fts docs_fts_nd docs_fts_ai; do
    sql "INSERT INTO $t($t, rank) VALUES('integrity-check', 1)" || fail "$label: $t integrity-check"
  done
}
counts() {
  sql "SELECT (SELECT COUNT(*) FROM docs) || ' ' || (SELECT COUNT(*) FROM docs_fts) || ' ' ||
              (SELECT COUNT(*) FROM docs_fts_nd) || ' ' || (SELECT COUNT(*) FROM docs_fts_ai)"
}
tables_sql() { sql "SELECT group_concat(sql, '|') FROM sqlite_master WHERE name LIKE 'docs_fts%' AND type = 'table'"; }
is_new() { tables_sql | grep -q "categories 'L\* N\* Co M\*'"; }
rebuilding() { grep -q 'Rebuilding full-text tables' "$out"; }

docs=3000
make_old_library "$docs"
old_sql=$(tables_sql); old_counts=$(counts)
is_new && fail "the old library already has the new tables"
run_backend LD_PRELOAD="$hold_commit" HOLD_COMMIT_AFTER='DROP TABLE IF EXISTS docs_fts_ai;' \
  HOLD_COMMIT_RELEASE="$(release_file never)"
wait_for 120 has_line "$out" "holding COMMIT" 1 || fail "the rebuild never reached its commit: $(cat "$out")"
rebuilding || fail "the held commit is not the rebuild's: $(cat "$out")"
is_new && fail "the rebuild was committed while its commit was held"
kill -9 "$backend_pid"; wait "$backend_pid" 2>/dev/null || true; backend_pid=""

# After the kill: the old tables, whole, as before.
[ "$(tables_sql)" = "$old_sql" ] || fail "the tables changed: $(tables_sql)"
[ "$(counts)" = "$old_counts" ] || fail "row counts $(counts), expected $old_counts"
[ -z "$(sql "SELECT 1 FROM settings WHERE key = 'fts_marks_rebuild'")" ] || fail "the flag was stored"
check_whole "after the kill"
[ "$(sql "SELECT COUNT(*) FROM docs_fts WHERE docs_fts MATCH '$fragment'")" = "$docs" ] \
  || fail "the old tokens are not all found"

# The next start rebuilds them.
run_backend
wait_for 120 healthy || fail "no health reply after the restart"
is_new || fail "the tables were not rebuilt: $(tables_sql)"
[ "$(counts)" = "$old_counts" ] || fail "row counts after the rebuild $(counts), expected $old_counts"
[ "$(sql "SELECT value FROM settings WHERE key = 'fts_marks_rebuild'")" = 1 ] || fail "no flag"
grep -q 'Rebuilt full-text tables docs_fts, docs_fts_nd, docs_fts_ai in' "$out" \
  || fail "no log line of the finished rebuild"
kill_backend
check_whole "after the rebuild"
for t in docs_fts docs_fts_nd docs_fts_ai; do
  [ "$(sql "SELECT COUNT(*) FROM $t WHERE $t MATCH '$bhagavan'")" = "$docs" ] || fail "$t: whole word"
  [ "$(sql "SELECT COUNT(*) FROM $t WHERE $t MATCH '$fragment'")" = 0 ] || fail "$t: fragment found"
  [ "$(sql "SELECT COUNT(*) FROM $t WHERE $t MATCH 'krtam'")" = "$docs" ] || fail "$t: folding"
done
run_backend
wait_for 30 healthy || fail "no health reply on the rebuilt library"
reply=$(curl -s -G http://127.0.0.1:8000/api/search --data-urlencode "q=$bhagavan" \
  --data-urlencode mode=all_words --data-urlencode size=1)
echo "$reply" | grep -q "<mark>$bhagavan</mark>" || fail "search reply without the whole word: $reply"
reply=$(curl -s -G http://127.0.0.1:8000/api/search --data-urlencode "q=$fragment")
echo "$reply" | grep -q '"total": 0' || fail "a fragment still finds documents: $reply"
kill_backend
echo "ok: killed inside the rebuild of $docs documents; old tables whole; rebuilt at the next start"
