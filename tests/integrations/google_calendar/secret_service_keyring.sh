#!/usr/bin/env bash
# Runs the Secret Service store's tests against a real gnome-keyring daemon on a private session
# bus, with HOME and the XDG folders in a fresh temporary folder so the user's keyring is never
# touched.   usage: secret_service_keyring.sh PROGRAM [gtest arguments]
set -euo pipefail

if [[ "${LUMIVAR_IN_KEYRING_SESSION:-}" != 1 ]]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
  chmod 700 "$scratch/run"
  HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run" LUMIVAR_IN_KEYRING_SESSION=1 \
    dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
  exit $?
fi

# Inside the session: start the daemon with the secrets component, unlocking (creating) the
# login keyring with a password on standard input.
gnome-keyring-daemon --foreground --unlock --components=secrets <<<"lumivar-test-password" \
  >/dev/null &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

# Wait until the daemon owns the Secret Service name on the bus, then run the tests.
if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
  echo "gnome-keyring-daemon did not take the Secret Service name" >&2
  exit 1
fi
"$@"
