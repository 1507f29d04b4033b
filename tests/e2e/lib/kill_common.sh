# Shared start of the kill tests: re-runs the script in a private network
# namespace (so port 8000 is its own), names the programs, makes a work folder
# that goes with every process the script started, and the small helpers.
# Sourced by a test script; sets backend, worker, work, backend_pid, peer_pid.
: "${OMBREL_BIN:?}" "${OMBREL_SRC:?}"
if [ "${OMBREL_IN_NETNS:-}" != 1 ]; then
  exec "$OMBREL_SRC/scripts/isolated-net" bash "$0" "$@"
fi

backend="$OMBREL_BIN/ombrel-backend"
worker="$OMBREL_BIN/ombrel-peer-worker"
work=$(mktemp -d)
backend_pid=""
peer_pid=""
stop_pid() {
  if [ -n "$1" ]; then kill -9 "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() { stop_pid "$backend_pid"; stop_pid "$peer_pid"; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# wait_for SECONDS COMMAND...: polls every 0.05 s. The limit only catches a
# hang, so it is never under a minute, whatever the caller gives.
wait_for() {
  local tries=$(( ($1 < 60 ? 60 : $1) * 20 )); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}
healthy() { curl -sf http://127.0.0.1:8000/api/health >/dev/null 2>&1; }
# has_line FILE TEXT COUNT: FILE holds at least COUNT lines equal to TEXT.
has_line() { [ "$(grep -cxF "$2" "$1" 2>/dev/null || true)" -ge "$3" ]; }
# A peer started with --hold PATH:$(release_file NAME)... holds those calls
# until `release NAME`; `held FILE PATH COUNT` waits until the peer whose
# standard error is FILE holds its COUNT-th call of PATH.
release_file() { echo "$work/release-$1"; }
release() { : >"$(release_file "$1")"; }
held() { wait_for 60 has_line "$1" "holding $2" "$3" || fail "the peer never held call $3 of $2"; }
# landed LOG PATH COUNT: the peer's request log has COUNT answers to PATH.
landed() { [ "$(grep -cF "\"path\":\"$2\"" "$1" 2>/dev/null || true)" -ge "$3" ]; }
# make_library FILE SQL: FILE becomes a new library as the backend makes it
# (a first start on an empty file, no download), one self-contained file
# with SQL run on it; a copy that servers hand out must be of this form.
make_library() {
  local scratch="$work/make-library" pid
  rm -rf "$scratch"; mkdir -p "$scratch"
  HOME="$scratch" XDG_DATA_HOME="$scratch/xdg" OMBREL_DB_PATH="$scratch/ombrel.db" \
    "$backend" >>"$work/make-library.out" 2>&1 &
  pid=$!
  wait_for 60 healthy || fail "the backend made no library"
  stop_pid "$pid"
  sqlite3 -batch -noheader "$scratch/ombrel.db" "PRAGMA journal_mode=DELETE;" >/dev/null
  sqlite3 -batch -noheader "$scratch/ombrel.db" "$2"
  mv "$scratch/ombrel.db" "$1"
  rm -rf "$scratch"
}
