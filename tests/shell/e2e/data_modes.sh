# The library is the user's alone: the data folder that a first launch makes
# is 0700, and the database (with its -wal and -shm files) and the log that
# the service makes in it are 0600, whether the desktop program or the
# service alone comes first, under the usual umask 022. A folder and files
# that already exist, left open by an older version or by hand, are brought
# to the same modes at start.
source "$OMBREL_SRC/tests/shell/e2e/lib.sh"
umask 022
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export NO_AT_BRIDGE=1
mkdir -p "$HOME"
health() { curl -sf -H 'Host: 127.0.0.1:8000' http://127.0.0.1:8000/api/health; }
# A write, so that the database's -wal and -shm exist while it is open.
write() {
  curl -sf -H 'Host: 127.0.0.1:8000' -H 'Content-Type: application/json' \
    -d "{\"name\": \"$1\"}" http://127.0.0.1:8000/api/folder
}
mode() { stat -c %a "$1"; }
check_modes() {  # <data folder> <who launched>
  local dir=$1 f
  [ "$(mode "$dir")" = 700 ] || fail "$2: the data folder is $(mode "$dir")"
  for f in ombrel.db ombrel.log ombrel.db-wal ombrel.db-shm; do
    [ -e "$dir/$f" ] || { [ "$f" = ombrel.db-wal ] || [ "$f" = ombrel.db-shm ]; } || fail "$2: no $f"
    [ ! -e "$dir/$f" ] || [ "$(mode "$dir/$f")" = 600 ] || fail "$2: $f is $(mode "$dir/$f")"
  done
  ls -la "$dir"
}
stop() {  # <pid>
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The service alone, with a data folder that does not exist yet.
alone=$work/alone/com.ombrelsearch.app
OMBREL_DB_PATH=$alone/ombrel.db OMBREL_STATIC_DIR=$OMBREL_BIN/static "$OMBREL_BIN/ombrel-backend" \
  >"$work/alone.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_until 60 health || fail "the service did not start: $(cat "$work/alone.log")"
write Alone >/dev/null || fail "the write failed"
check_modes "$alone" "the service alone"
stop "$pid"

# An existing folder and its files are brought to the owner alone.
kept=$work/kept
mkdir -m 0750 "$kept"
touch "$kept/ombrel.log" && chmod 0640 "$kept/ombrel.log"
OMBREL_DB_PATH=$kept/ombrel.db "$OMBREL_BIN/ombrel-backend" >"$work/kept.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_until 60 health || fail "the service did not start: $(cat "$work/kept.log")"
[ "$(mode "$kept")" = 700 ] || fail "the existing folder stayed $(mode "$kept")"
[ "$(mode "$kept/ombrel.log")" = 600 ] || fail "the existing log stayed $(mode "$kept/ombrel.log")"
[ "$(mode "$kept/ombrel.db")" = 600 ] || fail "the new database is $(mode "$kept/ombrel.db")"
stop "$pid"

# A first launch of the desktop program.
start_display
data=$XDG_DATA_HOME/com.ombrelsearch.app
[ ! -e "$data" ] || fail "the data folder exists before the first launch"
(cd "$work" && exec "$OMBREL_BIN/shell/ombrel_search") >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
pids+=("$shell_pid")
wait_until 60 grep -q '^Backend initialization complete$' "$work/shell.out" || fail "backend: $(cat "$work/shell.out")"
wait_until 60 health || fail "the backend never answered"
write Desktop >/dev/null || fail "the write failed"
check_modes "$data" "the desktop program"
note "ok"
