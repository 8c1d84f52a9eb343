#!/usr/bin/env bash
# The test command's canary (CallersSessionCanary.cpp) sees what reaches the caller's session: a
# session bus client, a sound client that finds the runtime folder's server (no PULSE_SERVER of
# its own), and a file left in the home, each named (the clients with their processes), and the
# run fails although the command exits 0. A command that keeps to its own session passes with its
# own status.
#   canary-names-what-reached-it.sh <canary>
set -uo pipefail
canary=$1
reached=$("$canary" /bin/sh -c 'dbus-send --session --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.Peer.Ping 2>/dev/null; env -u PULSE_SERVER pactl info >/dev/null 2>&1
  touch "$HOME/left"; exit 0' 2>&1)
status=$?
fails=0
expect() {
  if ! grep -qE "$1" <<<"$reached"; then
    echo "the canary did not say: $1" >&2
    fails=1
  fi
}
expect "^callers-session canary: the test reached the caller's session:$"
expect "^  the session bus \(.*/run/bus\): process [0-9]+ \(dbus-send --session"
expect "^  the PulseAudio server \(.*/run/pulse/native\): process [0-9]+ \(pactl info\)$"
expect "^  left in the caller's home: left$"
if [ "$status" -ne 1 ]; then
  echo "the canary exited $status where the command reached the caller's session" >&2
  fails=1
fi
"$canary" /bin/sh -c 'exit 3'
own=$?
if [ "$own" -ne 3 ]; then
  echo "the canary exited $own for a command that kept to its own session and exited 3" >&2
  fails=1
fi
printf '%s\n' "$reached"
exit $fails
