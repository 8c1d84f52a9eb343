#!/usr/bin/env bash
# Runs a command against a private, unlocked gnome-keyring in a private D-Bus session, so a test
# talks to a real Secret Service without touching the user's keyrings. Works as root, without X.
#   with-keyring.sh <command> [args...]
set -euo pipefail

if [ -z "${ORVANE_KEYRING_INNER:-}" ]; then
  export ORVANE_KEYRING_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d)
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
export XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$scratch" "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The daemon reads the new login keyring's password from standard input and unlocks it.
printf 'orvane-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# Wait (bounded) until the Secret Service name is on the bus, and remember who owns it.
for _ in $(seq 1 50); do
  if daemon_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk '/uint32/ {print $2}') && [ -n "$daemon_pid" ]; then
    break
  fi
  sleep 0.1
done
if [ -z "$daemon_pid" ]; then
  echo "with-keyring: the Secret Service did not start" >&2
  exit 1
fi

"$@"
