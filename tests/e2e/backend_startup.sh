#!/usr/bin/env bash
# The real ombrel-backend: start lines, default data folder, health, the
# parent watch, and a busy port. Runs in a private network namespace so that
# port 8000 is its own.
set -euo pipefail
: "${OMBREL_BIN:?}" "${OMBREL_SRC:?}"
if [ "${OMBREL_IN_NETNS:-}" != 1 ]; then
  exec "$OMBREL_SRC/scripts/isolated-net" bash "$0" "$@"
fi

backend="$OMBREL_BIN/ombrel-backend"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

wait_health() {  # up to a minute: the limit only catches a hang
  for _ in $(seq 1 600); do
    curl -sf http://127.0.0.1:8000/api/health >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# 1. No variables: the default data folder, start lines, a healthy new library.
env -u OMBREL_DB_PATH -u OMBREL_STATIC_DIR -u OMBREL_PARENT_PID \
  HOME="$work/home" XDG_DATA_HOME="$work/data" "$backend" >"$work/out1" 2>"$work/err1" &
pids+=($!)
wait_health || fail "no health reply"
db="$work/data/com.ombrelsearch.app/ombrel.db"
expected="{\"status\": \"healthy\", \"db_path\": \"$db\", \"documents\": 0, \"folders\": 0, \"registered\": false}"
got=$(curl -s http://127.0.0.1:8000/api/health)
[ "$got" = "$expected" ] || fail "health: $got"
printf 'Starting Ombrel Document Search API\n   Database: %s\n   UI: http://localhost:8000\n' "$db" \
  | cmp -s - "$work/out1" || fail "start lines: $(cat "$work/out1")"
[ -f "$work/data/com.ombrelsearch.app/ombrel.log" ] || fail "no log file"
mode() { stat -c %a "$1"; }
[ "$(mode "$work/data/com.ombrelsearch.app")" = 700 ] || fail "new data folder mode"
for f in ombrel.db ombrel.log; do
  [ "$(mode "$work/data/com.ombrelsearch.app/$f")" = 600 ] || fail "new $f mode $(mode "$work/data/com.ombrelsearch.app/$f")"
done

# 2. The port is taken: a second service fails with a non-zero status.
set +e
OMBREL_DB_PATH="$work/other/ombrel.db" timeout 120 "$backend" >/dev/null 2>"$work/err2"
status=$?
set -e
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "busy port gave status $status"
kill -9 "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
pids=()

# 3. A parent that has ended: the line, then status 0 about 2 seconds later.
/bin/true & parent=$!
wait "$parent" || true
start=$(date +%s.%N)
set +e
OMBREL_DB_PATH="$work/lib/ombrel.db" OMBREL_PARENT_PID="$parent" timeout 120 "$backend" \
  >"$work/out3" 2>/dev/null
status=$?
set -e
elapsed=$(echo "$(date +%s.%N) - $start" | bc)
[ "$status" -eq 0 ] || fail "parent watch exit status $status"
tail -n 1 "$work/out3" | grep -qx "Parent process died, shutting down backend" \
  || fail "parent line: $(cat "$work/out3")"
echo "parent watch ended the service after ${elapsed}s"

# 4. A parent id that is not a number: reported, and the service still serves.
OMBREL_DB_PATH="$work/lib/ombrel.db" OMBREL_PARENT_PID="abc" "$backend" >/dev/null 2>"$work/err4" &
pids+=($!)
wait_health || fail "no health with a bad parent id"
grep -q "OMBREL_PARENT_PID" "$work/err4" || fail "bad parent id not reported"
kill -9 "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
pids=()

# 5. A data folder and its files left open to others (an older version, a
# hand): the start brings them to the owner only.
open_dir="$work/open"
mkdir -p "$open_dir"
: >"$open_dir/ombrel.db"
echo "2026-01-01 00:00:00,000 INFO ombrel: earlier" >"$open_dir/ombrel.log"
echo "ANTHROPIC_API_KEY=sk-test" >"$open_dir/.env"
echo "not a key" >"$open_dir/client_private_key.pem"
chmod 0755 "$open_dir"
chmod 0644 "$open_dir/ombrel.db" "$open_dir/ombrel.log" "$open_dir/.env" "$open_dir/client_private_key.pem"
OMBREL_DB_PATH="$open_dir/ombrel.db" OMBREL_KEY_STORE=file "$backend" >/dev/null 2>"$work/err5" &
pids+=($!)
wait_health || fail "no health with an open data folder: $(cat "$work/err5")"
[ "$(mode "$open_dir")" = 700 ] || fail "data folder left $(mode "$open_dir")"
for f in ombrel.db ombrel.log .env client_private_key.pem; do
  [ "$(mode "$open_dir/$f")" = 600 ] || fail "$f left $(mode "$open_dir/$f")"
done
echo "backend start-up: all checks passed"
