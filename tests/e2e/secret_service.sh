#!/usr/bin/env bash
# The Secret Service key store against a real gnome-keyring in a private
# session bus, so no developer keyring is touched. Runs the key-store tests
# of ombrel_tests there.
set -euo pipefail
bin=${OMBREL_BIN:?}
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "secret_service: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  OMBREL_TEST_SECRET_SERVICE=1 "$0/tests/ombrel_tests" \
    --gtest_filter="SecretServiceKeyStoreTest.*" 2>&1 | tee "$HOME/out"
  grep -q "\[  PASSED  \] 1 test" "$HOME/out" && ! grep -q SKIPPED "$HOME/out"
' "$bin"
