#!/usr/bin/env bash
# The real ombrel-backend started on a library whose full-text tables were
# made by an older version (tokens without marks, so Indic words are cut at
# their vowel signs), killed with SIGKILL while its start-up rebuilds them:
# the old tables must be whole, with the same row counts, their integrity
# checks passing and the old tokens still found. The next start rebuilds them
# (tokens with marks, the flag set, integrity checks passing) and a search
# finds whole words.
#
# The kill lands inside the rebuild's transaction: the service logs
# "Rebuilding full-text tables" once it holds the write lock, the test then
# stops it (SIGSTOP) and reads the file; a library whose committed tables are
# still the old ones is killed there. When the rebuild was already committed
# (a fast machine), the case starts again with a library twice as large.
set -euo pipefail
. "$(dirname "$0")/lib/kill_common.sh"
fixtures="$OMBREL_SRC/tests/fixtures/db"
lib="$work/lib"; db="$lib/ombrel.db"; out="$work/backend.out"
sql() { sqlite3 -batch -noheader -cmd '.timeout 60000' "$db" "$@"; }

run_backend() {
  HOME="$work/home" XDG_DATA_HOME="$work/xdg" OMBREL_KEY_STORE=file OMBREL_DB_PATH="$db" \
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
killed=""
for attempt in 1 2 3 4 5 6; do
  make_old_library "$docs"
  old_sql=$(tables_sql); old_counts=$(counts)
  is_new && fail "the old library already has the new tables"
  run_backend
  wait_for 120 rebuilding || fail "the backend never began the rebuild"
  kill -STOP "$backend_pid"
  if is_new; then
    echo "attempt $attempt: the rebuild of $docs documents was committed before the stop; larger library"
    kill -CONT "$backend_pid"; kill_backend
    docs=$((docs * 2))
    continue
  fi
  kill -9 "$backend_pid"; wait "$backend_pid" 2>/dev/null || true; backend_pid=""
  killed=1
  break
done
[ -n "$killed" ] || fail "the rebuild never ran long enough to be stopped inside it"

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
