#!/usr/bin/env bash
# Runs a command against a private, unlocked gnome-keyring on a private D-Bus session bus, so a
# test talks to a real Secret Service without touching the user's keyrings. Works as root, without
# X, and inside a desktop session: nothing of the user's session reaches the command (its bus,
# keyring, display or sound server); its sound server is one a test starts, or none. The bus and
# the keyring daemon end with the command, and with this script however it ends (killed
# included: the kernel kills them when it goes).
#   with-keyring.sh <command> [args...]
set -euo pipefail

unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY
unset PULSE_SERVER PULSE_RUNTIME_PATH PULSE_COOKIE PULSE_SINK PULSE_SOURCE PULSE_CLIENTCONFIG
unset PULSE_STATE_PATH PULSE_CONFIG_PATH PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR

scratch=$(mktemp -d)
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
export XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export XDG_STATE_HOME="$scratch/state"
# The sessions' runtime folders (/run/user) are the command's own too: none of the person's, so
# that a sign-out's runtime list goes nowhere a desktop session reads.
export ORVANE_USER_RUNTIME_BASE="$scratch/run-user"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" \
  "$XDG_STATE_HOME"
chmod 700 "$scratch" "$XDG_RUNTIME_DIR"
# The sound server is named, in the private runtime directory: no program of the command finds
# the desktop's, nor starts one of its own (libpulse's autospawn), unless a test starts it there.
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse" PIPEWIRE_RUNTIME_DIR="$XDG_RUNTIME_DIR"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
# The test's own session: its programs keep it (tests/support/OwnEnvironment.h).
export ORVANE_TEST_OWN_SESSION="$scratch"

bus_pid=""
daemon_pid=""
cleanup() {
  for pid in $daemon_pid $bus_pid; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Each server is this script's child, killed by the kernel when the script goes (--pdeathsig).
setpriv --pdeathsig KILL dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" \
  >/dev/null 2>&1 &
bus_pid=$!
for _ in $(seq 1 50); do
  [ -S "$XDG_RUNTIME_DIR/bus" ] && break
  sleep 0.1
done

# The daemon reads the new login keyring's password from standard input and unlocks it. In the
# foreground: a daemon that forked away would be nobody's to end.
printf 'orvane-test-keyring' |
  setpriv --pdeathsig KILL gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
daemon_pid=$!

# Wait (bounded) until the Secret Service name is on the bus.
owner=""
for _ in $(seq 1 50); do
  if owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk '/uint32/ {print $2}') && [ -n "$owner" ]; then
    break
  fi
  sleep 0.1
done
if [ -z "$owner" ]; then
  echo "with-keyring: the Secret Service did not start" >&2
  exit 1
fi

# Not exec: the trap ends the servers once the command has ended, however it ended.
"$@"
