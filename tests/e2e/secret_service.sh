#!/usr/bin/env bash
# The Secret Service key store against a real gnome-keyring in a private
# session bus, so no developer keyring is touched: once with an unlocked
# login collection (the key-store tests of ombrel_tests), once with none,
# where every store is refused and the key file takes the key (the fallback
# test).
set -euo pipefail
bin=${OMBREL_BIN:?}
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "secret_service: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
run() {  # <unlock the login collection: yes|no> <test filter> <variable set to 1>
  local home status=0
  home=$(mktemp -d)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run UNLOCK=$1 FILTER=$2 FLAG=$3 BIN=$bin \
    dbus-run-session -- bash -c '
      if [ "$UNLOCK" = yes ]; then
        printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      else
        gnome-keyring-daemon --daemonize --components=secrets >/dev/null
      fi
      env OMBREL_TEST_SECRET_SERVICE=1 "$FLAG=1" "$BIN/tests/ombrel_tests" --gtest_filter="$FILTER" 2>&1 | tee "$HOME/out"
      grep -q "\[  PASSED  \] 1 test" "$HOME/out" && ! grep -q SKIPPED "$HOME/out"' || status=$?
  rm -rf "$home"
  return $status
}
run yes 'SecretServiceKeyStoreTest.*' OMBREL_TEST_SECRET_SERVICE
run no 'SecretServiceFallbackTest.*' OMBREL_TEST_SECRET_SERVICE_FALLBACK
