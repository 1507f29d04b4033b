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
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.05 s
  local tries=$(( $1 * 20 )); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}
healthy() { curl -sf http://127.0.0.1:8000/api/health >/dev/null 2>&1; }
