#!/usr/bin/env bash
# What scripts/run.sh does once it has built what it starts: starts the local service with a
# demo account and the local kit service stand-in, and the application pointed at both, with a
# demo API key for its kits as a distributor's build carries one.
#
# Whatever ends the run ends all three: the application's own end stops the services; Ctrl-C,
# SIGTERM or a hang-up (its terminal closed) of the run asks the application to quit (SIGTERM,
# so that a sounding tone falls silent and what must be kept is written), waits for it, and then
# stops the services; a quit that takes longer than ORVANE_RUN_QUIT_BOUND seconds (15) is cut
# short with SIGKILL. The application and the services each run in a session of their own, so
# that the terminal's signals reach them through the run alone, once, whether the run is in the
# foreground or a background job (whose shell starts it with Ctrl-C ignored): a Ctrl-C that
# reached the services too would stop them under the application while it quits.
# Started by root through sudo, the application runs as the user who asked (SUDO_USER).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ORVANE_BUILD_DIR:-build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are unset); built $BUILD_DIR/app/orvane but not starting it."
  exit 0
fi

PORT=${ORVANE_SERVICE_PORT:-8410}
DEMO_EMAIL=${ORVANE_DEMO_EMAIL:-demo@orvane.example}
export ORVANE_SERVICE_DEMO_PASSWORD=${ORVANE_DEMO_PASSWORD:-orvane-demo}
export ORVANE_SERVICE_DATABASE=${ORVANE_SERVICE_DATABASE:-$BUILD_DIR/orvane-service.sqlite}
KIT_PORT=${ORVANE_KIT_SERVICE_PORT:-8411}
KIT_DIR=${ORVANE_KIT_SERVICE_DIR:-$BUILD_DIR/kit-service}
KIT_API_KEY=${ORVANE_KIT_API_KEY:-orvane-demo-kit-api-key}
if ! [[ "$KIT_API_KEY" =~ ^[A-Za-z0-9._-]+$ ]]; then
  echo "run: ORVANE_KIT_API_KEY may hold only letters, digits, '.', '_' and '-'" >&2
  exit 2
fi

# Waits, bounded, until the check (the remaining arguments) succeeds: what is awaited, its
# process and the setting of its port, named when it does not start.
wait_until() {
  local what=$1 pid=$2 setting=$3
  shift 3
  for _ in $(seq 1 50); do
    if "$@"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "run: $what did not start (is its port in use? set $setting)" >&2
  exit 1
}

QUIT_BOUND=${ORVANE_RUN_QUIT_BOUND:-15}
if ! [[ "$QUIT_BOUND" =~ ^[1-9][0-9]*$ ]]; then
  echo "run: ORVANE_RUN_QUIT_BOUND is a whole number of seconds from 1" >&2
  exit 2
fi
pids=()      # the services
app_pid=     # the application, while it runs
user_dir=    # the user's copy of the bundle, when root runs it for the user

# Whether the process has ended (gone, or a child of ours not yet waited for).
ended() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 0
  [ "$state" = Z ]
}

# However the run ends: the application is asked to quit and waited for (bounded), then the
# services stop. A further Ctrl-C, SIGTERM or hang-up meanwhile goes on to the application,
# which then ends at once (after its tone's fall).
end_run() {
  local code=$?
  trap - EXIT
  trap '[ -z "$app_pid" ] || kill -TERM "$app_pid" 2>/dev/null || true' INT TERM HUP
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    for ((tenth = 0; tenth < QUIT_BOUND * 10; tenth++)); do
      if ended "$app_pid"; then break; fi
      sleep 0.1
    done
    if ! ended "$app_pid"; then
      echo "run: the application did not end within $QUIT_BOUND s of its quit; killing it" >&2
      kill -KILL "$app_pid" 2>/dev/null || true
    fi
    wait "$app_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$user_dir" ]; then rm -rf "$user_dir"; fi
  exit "$code"
}
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Each service in a session of its own (see above): the run's end stops it, after the
# application. setsid runs it in place (a job of a script leads no process group), so $! is it.
setsid "$BUILD_DIR/tools/service/orvane-service" --port "$PORT" --demo-account "$DEMO_EMAIL" &
pids+=($!)
# Asked for its home page: a bare connection to probe the port would be logged as one closed
# without a request.
wait_until "the local service" "${pids[-1]}" ORVANE_SERVICE_PORT \
  scripts/service-answers.sh "$PORT"
# The account keeps a password changed in the application (in ORVANE_SERVICE_DATABASE) from run to
# run: the one set here is only the one it was made with.
if [ -n "${ORVANE_DEMO_PASSWORD:-}" ]; then
  first_password="the value of ORVANE_DEMO_PASSWORD"
else
  first_password="orvane-demo"
fi
echo "run: local service on http://127.0.0.1:$PORT; demo account $DEMO_EMAIL, whose first" \
  "password is $first_password (a password changed in the application stays)"

# The kit service stand-in makes its demo authority in KIT_DIR on the first run and reuses it;
# every request the kits send is one line of its log.
mkdir -p -m 0700 "$KIT_DIR"
KIT_LOG="$KIT_DIR/kit-service.log"
setsid "$BUILD_DIR/tools/kitservice/orvane-kit-service" --port "$KIT_PORT" --directory "$KIT_DIR" \
  >"$KIT_LOG" 2>&1 &
pids+=($!)
# Its own line says when it listens: a bare connection to probe the port would be logged as a
# failed TLS handshake.
wait_until "the kit service stand-in (see $KIT_LOG)" "${pids[-1]}" ORVANE_KIT_SERVICE_PORT \
  grep -q '^listening on ' "$KIT_LOG"
echo "run: kit service stand-in on https://127.0.0.1:$KIT_PORT; what the kits send is in $KIT_LOG"

# The application's bundle for this run: the built Info.plist with the demo key in its
# "KitHost" dictionary, in place of any key the build was configured with.
bundle="$KIT_DIR/bundle"
mkdir -p "$bundle"
awk -v key="$KIT_API_KEY" '
  /^\t<key>KitHost<\/key>$/ { skipping = 1; next }
  skipping { if ($0 ~ /^\t<\/dict>$/) skipping = 0; next }
  /^<\/dict>$/ {
    print "\t<key>KitHost</key>\n\t<dict>\n\t\t<key>APIKey</key>\n\t\t<string>" key "</string>"
    print "\t\t<key>Kits</key>\n\t\t<array>\n\t\t\t<dict>\n\t\t\t\t<key>KitName</key>"
    print "\t\t\t\t<string>CrashKit</string>\n\t\t\t</dict>\n\t\t</array>\n\t</dict>"
  }
  { print }' "$BUILD_DIR/app/Info.plist" >"$bundle/Info.plist"

app=$(cd "$BUILD_DIR/app" && pwd)/orvane
bundle_id=$(awk '/<key>CFBundleIdentifier<\/key>/ { getline; gsub(/^[ \t]*<string>|<\/string>.*$/, ""); print; exit }' \
  "$bundle/Info.plist")
pinned_roots="$KIT_DIR/ca.pem"

# Root runs the application as the user who asked for the run through sudo: the web engine
# behind Facebook sign-in ends any process that starts it as root with its sandbox on (and the
# sandbox stays on), and the keyring, D-Bus session and display are that user's. The services
# stay root's; the user gets a copy of the run's bundle and of the demo authority's
# certificate (public) in a folder of their own.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  user=${SUDO_USER:-}
  if [ -n "$user" ] && [ "$user" != root ] && uid=$(id -u "$user" 2>/dev/null) &&
     runuser -u "$user" -- test -x "$app"; then
    home=$(getent passwd "$user" | cut -d: -f6)
    user_dir=$(mktemp -d -t orvane-run.XXXXXX)
    cp "$bundle/Info.plist" "$user_dir/Info.plist"
    cp "$KIT_DIR/ca.pem" "$user_dir/ca.pem"
    chown -R "$user:" "$user_dir"
    bundle=$user_dir
    pinned_roots="$user_dir/ca.pem"
    # Root's own folders and session bus are not the user's: theirs, where they have them.
    runtime_dir="/run/user/$uid"
    unset_vars=(-u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME
                -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS)
    user_vars=("HOME=$home" "USER=$user" "LOGNAME=$user")
    if [ -d "$runtime_dir" ]; then
      user_vars+=("XDG_RUNTIME_DIR=$runtime_dir")
      if [ -S "$runtime_dir/bus" ]; then
        user_vars+=("DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime_dir/bus")
      fi
    fi
    # The display's cookie, where root's is one the user cannot read (xvfb-run's, say).
    if [ -n "${XAUTHORITY:-}" ] && [ -r "$XAUTHORITY" ] &&
       ! runuser -u "$user" -- test -r "$XAUTHORITY"; then
      install -m 0600 -o "$user" "$XAUTHORITY" "$user_dir/Xauthority"
      user_vars+=("XAUTHORITY=$user_dir/Xauthority")
    fi
    as_user=(runuser -u "$user" -- env "${unset_vars[@]}" "${user_vars[@]}")
    echo "run: starting the application as $user (the services run as root)"
  elif [ -n "$user" ] && [ "$user" != root ]; then
    echo "run: $user cannot run $app (is the checkout in a folder only root can read?);" \
      "running as root: Facebook sign-in will be unavailable"
  else
    echo "run: running as root: Facebook sign-in will be unavailable (the web engine does not" \
      "run as root); start scripts/run.sh through sudo from your own account to have it"
  fi
fi

# In a session of its own (see above), as a job the run waits for, so that the run's traps
# run as soon as a signal comes rather than once the application has ended.
status=0
setsid "${as_user[@]}" env \
  ORVANE_SERVICE_BASE_URL="http://127.0.0.1:$PORT" \
  ORVANE_BUNDLE_PATH="$bundle" \
  ORVANE_KIT_PINNED_ROOTS="$pinned_roots" \
  SettingsEndpoint="https://127.0.0.1:$KIT_PORT" \
  ConfigureEndpoint="https://127.0.0.1:$KIT_PORT" \
  CrashKitReportsEndpoint="https://127.0.0.1:$KIT_PORT" \
  "$app" &
app_pid=$!
wait "$app_pid" || status=$?
app_pid=

# A crash (not a Ctrl-C) ends the run too; the crash kit sends its report at the next start.
if [ "$status" -gt 128 ]; then
  case $(kill -l "$((status - 128))" 2>/dev/null) in
    SEGV | BUS | ILL | FPE | ABRT | TRAP | SYS)
      echo "run: the application crashed (signal $((status - 128))); the services stopped with it." >&2
      echo "run: start it again with scripts/run.sh: the crash report is sent at that start, and" \
        "$KIT_LOG then shows 'POST /sdk-api/v1/platforms/mac/apps/$bundle_id/reports -> 200'." >&2
      ;;
  esac
fi
exit "$status"
