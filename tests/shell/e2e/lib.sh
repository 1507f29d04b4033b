# Helpers of the desktop program's end-to-end tests (sourced).
#
# Each test runs in a private network namespace (the stand-in backend
# listens on 127.0.0.1:8000) with a private session bus, on its own Xvfb
# display with openbox, with a fresh home, data folder and install layout
# under $work.
set -euo pipefail
: "${OMBREL_BIN:?}" "${OMBREL_SRC:?}"
# A private session bus too: the program is one instance per session bus, so
# a shared bus (a desktop session's, another test's) would hand its launch
# to some other running program.
# A runtime folder of its own too: the accessibility bus that the session
# bus starts puts its socket there (else in the shared ~/.cache, where the
# bus of a test running beside this one would take its place).
if [ "${OMBREL_SHELL_E2E_WRAPPED:-}" != 1 ]; then
  runtime=$(mktemp -d /tmp/ombrel-e2e-runtime.XXXXXX)
  exec env -u DBUS_SESSION_BUS_ADDRESS OMBREL_SHELL_E2E_WRAPPED=1 XDG_RUNTIME_DIR="$runtime" \
    OMBREL_SHELL_E2E_RUNTIME="$runtime" "$OMBREL_SRC/scripts/isolated-net" dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$? p
  # A test that passed fails still when the program's standard error (its
  # last launch) tells of a fault in its use of GLib or GTK.
  if ((status == 0)) && [ -f "$work/shell.err" ] && gtk_faults "$work/shell.err" >&2; then
    echo "FAIL: GLib or GTK faults on the program's standard error (lines above)" >&2
    status=1
  fi
  # $work goes below: a failed test shows the program's standard error and
  # keeps it as <build>/artifacts/<test>.shell.err.
  if ((status != 0)) && [ -s "$work/shell.err" ]; then
    local kept
    kept="$OMBREL_BIN/artifacts/$(basename "$0" .sh).shell.err"
    mkdir -p "$OMBREL_BIN/artifacts" && cp "$work/shell.err" "$kept" || kept=
    echo "-- the program's standard error${kept:+ (kept as $kept)}:" >&2
    cat "$work/shell.err" >&2
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null || true
    kill -CONT "$p" 2>/dev/null || true  # one a test had stopped
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # A stand-in backend that outlived its shell (a failed test).
  if [ -f "$work/standin.json" ]; then
    p=$(json_get "$work/standin.json" pid 2>/dev/null || true)
    [ -n "$p" ] && kill -9 "$p" 2>/dev/null || true
  fi
  # WebKit's helper processes may still be writing their caches as they
  # end; what they leave is no part of the verdict.
  rm -rf "$work" 2>/dev/null || true
  [ -z "${OMBREL_SHELL_E2E_RUNTIME:-}" ] || rm -rf "$OMBREL_SHELL_E2E_RUNTIME" 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT

# Prints, with their line numbers, the lines of the program's standard error
# $1 that tell of a fault in its use of GLib or GTK: any GObject warning (a
# cast of a freed or foreign pointer among them), any GLib, GTK or GDK
# critical, a GTK warning of an invalid thing. Fails when there are none.
# Only the program's own lines count, which GLib begins with its name
# (com.ombrelsearch.app) and process id: WebKit's helper processes write to
# the same standard error and have faults of their own (a GObject critical
# of the web process was seen once), which no code of this program runs in.
gtk_faults() {
  grep -nE '^\(com\.ombrelsearch\.app:[0-9]+\): (GLib-GObject-(WARNING|CRITICAL)|(GLib|Gtk|Gdk)-CRITICAL|Gtk-WARNING.*[Ii]nvalid)' "$1"
}

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

# Polls `cmd...` every 0.2 s for up to $1 seconds. The limit only catches a
# hang, so it is never under a minute, whatever the caller gives.
wait_until() {
  local limit=$(($1 < 60 ? 60 : $1)); shift
  local n=$((limit * 5))
  while ((n-- > 0)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Xvfb's own choice of a free display (-displayfd) cannot be trusted here:
# in a private network namespace the abstract socket of another test's :0
# is invisible, so two tests both take :0 and the second unlinks the first
# one's /tmp/.X11-unix/X0, the path the sandboxed web process connects by.
# An explicit number is guarded by its lock file in the shared /tmp, so the
# first free number from a random start is taken.
start_display() {
  local n tries xpid
  unset DISPLAY
  n=$((20 + RANDOM % 400))
  for ((tries = 0; tries < 50; tries++, n = 20 + (n - 19) % 400)); do
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xpid=$!
    if wait_until 10 sh -c "! kill -0 $xpid || DISPLAY=:$n xprop -root >/dev/null"; then
      if kill -0 "$xpid" 2>/dev/null; then
        pids+=("$xpid")
        export DISPLAY=":$n"
        break
      fi
    else
      kill "$xpid" 2>/dev/null || true
    fi
    wait "$xpid" 2>/dev/null || true
  done
  [ -n "${DISPLAY:-}" ] && [ "$DISPLAY" = ":$n" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  # No key repeats by themselves: a busy server, or a sender held up between
  # a key's press and its release, would otherwise type a letter twice.
  xset r off || fail "the key repeat could not be turned off"
  start_window_manager
}

# openbox is ready once it names its check window on the root. One that
# exited before that (seen once on a loaded CI machine, with no word of why)
# is started again; the failure shows what each attempt printed.
start_window_manager() {
  local attempt obpid
  for attempt in 1 2 3; do
    openbox >"$work/openbox.$attempt.log" 2>&1 &
    obpid=$!
    if wait_until 30 sh -c "! kill -0 $obpid || xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" &&
      kill -0 "$obpid" 2>/dev/null; then
      pids+=("$obpid")
      return 0
    fi
    kill "$obpid" 2>/dev/null || true
    wait "$obpid" 2>/dev/null || true
  done
  fail "openbox not ready: $(tail -n 20 "$work"/openbox.*.log)"
}

# Lays out an install tree in $work/app with <program> as bin/ombrel_search
# and the stand-in backend (mode 0644, so the shell must make it runnable).
make_layout() {
  local program=$1
  app=$work/app
  mkdir -p "$app/bin" "$app/share/ombrel_search/binaries" "$app/share/ombrel_search/static"
  cp "$program" "$app/bin/ombrel_search"
  cp "$OMBREL_BIN/tests/shell/ombrel_shell_testkit" "$app/share/ombrel_search/binaries/ombrel-backend"
  chmod 0644 "$app/share/ombrel_search/binaries/ombrel-backend"
  echo "# shipped" >"$app/share/ombrel_search/config.env"
  export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
  mkdir -p "$HOME"
  export OMBREL_STANDIN_RECORD=$work/standin.json OMBREL_STANDIN_REPORTS=$work/reports.jsonl
  export NO_AT_BRIDGE=1
}

# Starts the shell in the background; its output goes to $work/shell.out and
# $work/shell.err. Sets $shell_pid.
start_shell() {
  (cd "${1:-$work}" && exec "$app/bin/ombrel_search") >"$work/shell.out" 2>"$work/shell.err" &
  shell_pid=$!
  pids+=("$shell_pid")
}

# The id of the visible window titled $1 (default the main window), or
# nothing: a search that finds none, or meets a window going away under it,
# fails, and that must not end a test under `set -e` where the caller checks
# for an empty id.
window_id() { { xdotool search --onlyvisible --name "^${1:-Kestrane Ombrel}\$" 2>/dev/null || true; } | head -n1; }
has_window() { [ -n "$(window_id "$@")" ]; }
# Found and readable: under load, a window found by its title has been gone
# by the time its properties were read.
# Sets $ready_win to the id it found.
window_ready() {
  local w
  w=$(window_id "$@")
  [ -n "$w" ] && xprop -id "$w" WM_NAME >/dev/null 2>&1 && ready_win=$w
}

# Waits for the visible window titled $1 (default the main window); sets $win
# to the id found in that wait (a second search could meet the window going
# away, or another one, under it).
wait_window() {
  wait_until 30 window_ready "$@" || {
    cat "$work/shell.err" >&2 2>/dev/null || true
    fail "no window ${1:-Kestrane Ombrel}"
  }
  win=$ready_win
}

# Asks the window manager to close the window, as Alt+F4 does in openbox,
# addressed to the window itself (a key would go to whatever has the focus).
# Without an id (a search that found none as a dialog closed beside it) it
# takes the main window once it can be read.
close_window() {
  local w=${1:-} tries=0
  while [ -z "$w" ] && ((tries++ < 50)); do
    wait_until 60 window_ready || fail "no window to close"
    w=$(window_id) || w=
  done
  [ -n "$w" ] || fail "no window to close"
  wmctrl -i -c "$w" || fail "the close request for window $w could not be sent"
}

# The children of a process id.
children_of() { ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' '; }

# All descendants of a process id.
descendants_of() {
  local c
  for c in $(children_of "$1"); do
    echo "$c"
    descendants_of "$c"
  done
}

# stored_runs [N]: the probe page's run count has reached the disk (WebKit
# writes web storage a while after the page sets it), and is N when given.
# Values are stored as UTF-16; UTF-8 is accepted too.
stored_runs() {
  local cond="key = 'probe-runs'" f
  if [ -n "${1:-}" ]; then
    local u8 u16
    u8=$(printf %s "$1" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
    u16=$(printf %s "$u8" | sed 's/../&00/g')
    cond="$cond AND hex(value) IN ('$u8', '$u16')"
  fi
  while IFS= read -r f; do
    [ "$(sqlite3 -readonly "$f" "SELECT count(*) FROM ItemTable WHERE $cond" 2>/dev/null)" = 1 ] && return 0
  done < <(find "$XDG_DATA_HOME/com.ombrelsearch.app/webview" -name '*.localstorage' 2>/dev/null)
  return 1
}

json_get() {  # json_get <file> <jq-like dotted path>, via node
  node -e 'const fs=require("fs");const v=process.argv[2].split(".").reduce((o,k)=>o==null?o:o[k],JSON.parse(fs.readFileSync(process.argv[1],"utf8")));console.log(typeof v==="string"?v:JSON.stringify(v));' "$1" "$2"
}
