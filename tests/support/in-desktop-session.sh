#!/usr/bin/env bash
# Runs a command inside a stand-in of a person's desktop session with PipeWire, and fails when any
# sound client of the command reached the desktop's sound server rather than a server of its own.
#
# The session is what a desktop gives its programs: a runtime directory (XDG_RUNTIME_DIR, 0700)
# holding its session bus, PipeWire, WirePlumber and pipewire-pulse, with PULSE_SERVER,
# PULSE_RUNTIME_PATH and PIPEWIRE_RUNTIME_DIR left unset, so that a client which is not pointed
# elsewhere finds the desktop's server there. As root, the session and the command run as a user
# who is not (ORVANE_DESKTOP_USER, or nobody), as a person's session does, provided that user may
# run the command; else as root, said so.
#
# The desktop's servers log each client they take; after the command, a client of the PulseAudio
# protocol other than this script's own looks, or a PipeWire client of another process than the
# desktop's own servers, is a sound client of the command that reached the desktop: named, and
# the run fails. The command's own exit status stands otherwise. Without PipeWire's programs it
# exits 77 (a skip), or fails where the machine is to provide them (CI=true, ORVANE_TEST_NO_SKIP=1).
#   in-desktop-session.sh <command> [args...]
set -euo pipefail
readonly skip=77
readonly look_name=orvane-desktop-look

missing=()
for program in dbus-daemon pipewire wireplumber pipewire-pulse pactl setpriv; do
  command -v "$program" >/dev/null || missing+=("$program")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "in-desktop-session: not installed: ${missing[*]}" >&2
  if [ "${CI:-}" = true ] || [ "${ORVANE_TEST_NO_SKIP:-}" = 1 ]; then exit 1; fi
  exit $skip
fi

if [ "$(id -u)" -eq 0 ] && [ -z "${ORVANE_DESKTOP_SESSION_USER_RUN:-}" ]; then
  user=${ORVANE_DESKTOP_USER:-nobody}
  program=$(command -v "$1" || echo "$1")
  if [ "$user" != root ] && id -u "$user" >/dev/null 2>&1 &&
     runuser -u "$user" -- test -x "$program" && runuser -u "$user" -- test -r "$0"; then
    echo "in-desktop-session: the session runs as $user, as a person's does"
    # Root's home and runtime folders are not the user's; the session makes its own.
    exec runuser -u "$user" -- env ORVANE_DESKTOP_SESSION_USER_RUN=1 HOME=/nonexistent \
      USER="$user" LOGNAME="$user" "$0" "$@"
  fi
  echo "in-desktop-session: $user cannot run $1; the session runs as root"
fi

# What every user reads and writes, as on any desktop; a test run as root that once changed
# them through a symbolic link (the scratch folders' clean-up did, before it left links alone)
# fails a person's tests far from the cause (pacat of /dev/zero: "the other application's stream
# never came").
for device in /dev/zero /dev/null; do
  if ! [ -r "$device" ] || ! [ -w "$device" ]; then
    echo "in-desktop-session: $device is not open to $(id -un)" \
      "(mode $(stat -c %a "$device")); as root: chmod 666 $device" >&2
    exit 1
  fi
done

unset PULSE_SERVER PULSE_RUNTIME_PATH PULSE_COOKIE PULSE_SINK PULSE_SOURCE PULSE_CLIENTCONFIG
unset PULSE_STATE_PATH PULSE_CONFIG_PATH PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR
unset DBUS_SESSION_BUS_ADDRESS
# The session is the person's, not the test's: a test program inside it makes its own.
unset ORVANE_TEST_OWN_SESSION
session=$(mktemp -d -t orvane-desktop.XXXXXX)
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$session" "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$session"
}
trap cleanup EXIT

# Each server is this script's child, killed by the kernel when the script goes (--pdeathsig).
# Logged at info: each client a server takes is a line.
start() {
  local log=$1
  shift
  setpriv --pdeathsig KILL "$@" >"$session/$log" 2>&1 &
  pids+=($!)
}
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "in-desktop-session: $what did not start" >&2
  tail -n 20 "$session"/*.log >&2 || true
  exit 1
}
start dbus.log dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS"
wait_for "the session bus" test -S "$XDG_RUNTIME_DIR/bus"
PIPEWIRE_DEBUG=3 start pipewire.log pipewire
pipewire_pid=${pids[-1]}
wait_for "pipewire" test -S "$XDG_RUNTIME_DIR/pipewire-0"
start wireplumber.log wireplumber
wireplumber_pid=${pids[-1]}
PIPEWIRE_DEBUG=3 start pipewire-pulse.log pipewire-pulse
pulse_pid=${pids[-1]}
look() { pactl --client-name="$look_name" "$@"; }
# pactl is not run before the socket is there: a PulseAudio client makes the runtime folder's
# "pulse" directory itself, and pipewire-pulse, which looks for it and then makes it, fails to
# start when a client makes it between the two.
wait_for "pipewire-pulse" test -S "$XDG_RUNTIME_DIR/pulse/native"
wait_for "pipewire-pulse" look info
# A sink of its own, as a desktop has a sound card: a client that reached it would play there.
look load-module module-null-sink sink_name=desktop_speakers >/dev/null
look set-default-sink desktop_speakers
echo "in-desktop-session: $(look info | grep '^Server Name'), in $XDG_RUNTIME_DIR"

status=0
"$@" || status=$?

# The PulseAudio protocol's clients, by the name each gave, besides this script's looks.
strangers=$(grep -o 'do_set_client_name()\] \[[^]]*\]' "$session/pipewire-pulse.log" |
  sed 's/.*\[\(.*\)\]$/\1/' | grep -vx "$look_name" | sort | uniq -c || true)
# PipeWire's own clients, by process: its servers' and session manager's are the desktop's.
natives=$(grep -o 'has trusted pid [0-9]*' "$session/pipewire.log" | awk '{print $4}' |
  grep -vxE "$pipewire_pid|$wireplumber_pid|$pulse_pid" | sort -u || true)
if [ -n "$strangers" ] || [ -n "$natives" ]; then
  echo "in-desktop-session: the desktop's sound server took clients of the command:" >&2
  [ -z "$strangers" ] || echo "$strangers" | sed 's/^/  PulseAudio protocol: /' >&2
  for pid in $natives; do
    echo "  PipeWire: process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))" >&2
  done
  exit 1
fi
echo "in-desktop-session: no client of the command reached the desktop's sound server"
exit "$status"
