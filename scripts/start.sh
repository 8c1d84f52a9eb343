#!/usr/bin/env bash
# What scripts/run.sh does once it has built what it starts: starts the local service with a
# demo account and the local kit service stand-in, and the application pointed at both, with a
# demo API key for its kits as a distributor's build carries one.
#
# Whatever ends the run ends all three: the application's own end stops the services; Ctrl-C,
# SIGTERM or a hang-up (its terminal closed) of the run asks the application to quit (SIGTERM,
# so that a sounding tone falls silent and what must be kept is written), waits for it, and then
# stops the services. That end cannot be cut short: a further Ctrl-C, SIGTERM or hang-up meanwhile
# only goes on to the application (which then ends at once, after its tone's fall), and the
# services are stopped whatever came before; a quit that takes longer than ORVANE_RUN_QUIT_BOUND
# seconds (15) is cut short with SIGKILL. A run killed outright (SIGKILL) takes all three with it:
# the kernel sends each SIGTERM once the run is gone. The application and the services each run
# in a session of their own, so that the terminal's signals reach them through the run alone,
# once, whether the run is in the foreground or a background job (whose shell starts it with
# Ctrl-C ignored): a Ctrl-C that reached the services too would stop them under the application
# while it quits.
# Started by root through sudo, the application runs as the user who asked (SUDO_USER), the user
# changed in place (setpriv), so that what the run signals is the application itself.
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

for setting in ORVANE_SERVICE_PORT:$PORT ORVANE_KIT_SERVICE_PORT:$KIT_PORT; do
  if ! [[ "${setting#*:}" =~ ^[1-9][0-9]{0,4}$ ]] || [ "${setting#*:}" -gt 65535 ]; then
    echo "run: ${setting%%:*} is a port number from 1 to 65535" >&2
    exit 2
  fi
done
QUIT_BOUND=${ORVANE_RUN_QUIT_BOUND:-15}
if ! [[ "$QUIT_BOUND" =~ ^[1-9][0-9]*$ ]]; then
  echo "run: ORVANE_RUN_QUIT_BOUND is a whole number of seconds from 1" >&2
  exit 2
fi

# The socket (its inode) that listens on TCP port $1 where a service of the run's on
# 127.0.0.1 could not bind: 127.0.0.1 itself or every address, IPv4 or IPv6; or nothing.
listening_socket() {
  awk -v port="$(printf '%04X' "$1")" '
    BEGIN {
      split("0100007F 00000000 00000000000000000000000000000000" \
            " 0000000000000000FFFF00000100007F", list, " ")
      for (i in list) clashing[list[i]] = 1
    }
    FNR > 1 && $4 == "0A" {
      split($2, local, ":")
      if (local[2] == port && local[1] in clashing) { print $10; exit }
    }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Whether process $1 listens on TCP port $2: the check that a service answering there is this
# run's, not one that held the port before it.
listens() {
  local socket
  socket=$(listening_socket "$2")
  [ -n "$socket" ] &&
    [ -n "$(find "/proc/$1/fd" -maxdepth 1 -lname "socket:\[$socket\]" -print -quit 2>/dev/null)" ]
}

# What holds TCP port $1, named for a message (empty when nothing listens there): the program and
# its id, and for a service of a run, whether that run is still going.
port_holder() {
  local socket found pid program stat parent
  socket=$(listening_socket "$1")
  [ -n "$socket" ] || return 0
  found=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$socket\]" -print -quit 2>/dev/null)
  if [ -z "$found" ]; then
    echo "a process of another user"
    return 0
  fi
  pid=${found#/proc/}
  pid=${pid%%/*}
  program=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1)
  program=${program##*/}
  echo -n "${program:-a process} (pid $pid)"
  case $program in
    orvane-service | orvane-kit-service) ;;
    *) echo; return 0 ;;
  esac
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || stat=
  parent=${stat##*) }
  parent=${parent#* }
  parent=${parent%% *}
  if [ -n "$parent" ] &&
     tr '\0' '\n' <"/proc/$parent/cmdline" 2>/dev/null | grep -q 'scripts/start\.sh$'; then
    echo ", a service of another run still going (pid $parent): end that run first (Ctrl-C in" \
      "its terminal)"
  else
    echo ", not started by a run that is still going: end it (kill $pid)"
  fi
}

# Both ports free before anything starts, or each taken one named: a service that cannot bind
# would otherwise find the earlier one's answer and pass for started.
taken=0
for setting in ORVANE_SERVICE_PORT:$PORT ORVANE_KIT_SERVICE_PORT:$KIT_PORT; do
  holder=$(port_holder "${setting#*:}")
  if [ -n "$holder" ]; then
    echo "run: port ${setting#*:} (${setting%%:*}) is taken by $holder, or set ${setting%%:*}" \
      "to a free port" >&2
    taken=1
  fi
done
if [ "$taken" -eq 1 ]; then exit 1; fi

# One run at a time on the kit service's folder (its log, its bundle): another run's log is not
# this run's to empty. Held until the run ends; what the run starts does not hold it.
mkdir -p -m 0700 "$KIT_DIR"
exec {run_lock}<>"$KIT_DIR/run.lock"
if ! flock -n "$run_lock"; then
  echo "run: another run (pid $(cat "$KIT_DIR/run.lock" 2>/dev/null)) uses $KIT_DIR; end it first," \
    "or set ORVANE_KIT_SERVICE_DIR to another folder" >&2
  exit 1
fi
echo $$ >"$KIT_DIR/run.lock"

pids=()     # the services
app_pid=    # the application, until it is waited for
asked=      # set once the application has been asked to quit
stop=       # the run's exit status once a signal asked it to stop
user_dir=   # the user's copy of the bundle, when root runs it for the user
as_user=()  # setpriv's change to that user

# Whether the process has ended: gone, or a child of ours not yet waited for. Read by the shell
# itself: a helper process would share the run's Ctrl-C, and one that it killed would read as the
# process gone.
ended() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# A tenth of a second's pause that a signal cuts short: the shell runs a trap only once the
# command it waits for has ended, and two signals that came during one pause would run it once.
nap() {
  sleep 0.1 {run_lock}>&- &
  wait "$!" || true
}

# Waits up to $2 seconds for process $1 to end; fails when it has not. Timed by the clock, not
# by counting steps, which take longer on a loaded machine.
await() {
  local deadline=$((${EPOCHREALTIME//[!0-9]/} + $2 * 1000000))
  until ended "$1"; do
    if ((${EPOCHREALTIME//[!0-9]/} >= deadline)); then return 1; fi
    nap
  done
}

# The run's own messages, where bash's line about a job a signal ended (with the job's whole
# command) goes nowhere: the run says what happened itself.
exec {run_err}>&2

# Runs its arguments in place (the shell replaces itself: the process started is the program),
# with SIGTERM from the kernel once this run is gone, a run killed outright included. setpriv sets
# that signal after any change of user (a change clears it); the shell then finds the run still
# its parent, else the signal was set too late for anyone to send it.
ends_with_run='[ "$PPID" = "$1" ] || exit 0; shift; exec "$@"'

# A Ctrl-C, SIGTERM or hang-up: the run stops (with 130, 143 or 129, the first signal's), and
# each such signal goes on to the application as one SIGTERM: the first asks it to quit, a
# further one hurries it. The trap ends nothing itself: an exit from it could come while the run
# is ending and cut that end short; the run stops where it next looks at `stop`.
on_signal() {
  if [ -z "$stop" ]; then stop=$1; fi
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    asked=1
  fi
}
stop_if_asked() {
  if [ -n "$stop" ]; then exit "$stop"; fi
}

# However the run ends: the application is asked to quit (unless a signal already asked it) and
# waited for, bounded, then the services stop and are waited for. Nothing here can end the run
# half way: no set -e, and the signals' trap only goes on to the application.
end_run() {
  local code=$? pid
  set +e
  trap - EXIT
  {
    if [ -n "$app_pid" ] && ! ended "$app_pid"; then
      if [ -z "$asked" ]; then
        kill -TERM "$app_pid"
        asked=1
      fi
      if ! await "$app_pid" "$QUIT_BOUND"; then
        echo "run: the application did not end within $QUIT_BOUND s of its quit; killing it" \
          >&"$run_err"
        kill -KILL "$app_pid"
        await "$app_pid" 5
      fi
    fi
    if [ -n "$app_pid" ] && ended "$app_pid"; then
      wait "$app_pid"
      app_pid=
    fi
    for pid in "${pids[@]}"; do kill -TERM "$pid"; done
    for pid in "${pids[@]}"; do
      if ! await "$pid" 5; then
        kill -KILL "$pid"
        await "$pid" 5
      fi
      if ended "$pid"; then wait "$pid"; fi
    done
  } 2>/dev/null
  if [ -n "$user_dir" ]; then rm -rf "$user_dir"; fi
  exit "$code"
}
trap end_run EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'on_signal 129' HUP

# Waits, bounded, until the service of process $2 listens on port $3 and the check (the
# remaining arguments) succeeds; what is awaited and the setting of its port are named when it
# does not start, and what holds that port when something does: another run started at the same
# moment passes the check of the ports above as this one does, and only one of them can bind.
wait_until() {
  local what=$1 pid=$2 port=$3 setting=$4 holder
  shift 4
  local deadline=$((${EPOCHREALTIME//[!0-9]/} + 10 * 1000000))
  until ended "$pid"; do
    stop_if_asked
    if listens "$pid" "$port" && "$@"; then return 0; fi
    if ((${EPOCHREALTIME//[!0-9]/} >= deadline)); then
      echo "run: $what did not start within 10 s (on port $port, $setting)" >&2
      exit 1
    fi
    nap
  done
  holder=$(port_holder "$port")
  if [ -n "$holder" ]; then
    echo "run: $what ended as it started: port $port ($setting) is taken by $holder, or set" \
      "$setting to a free port" >&2
  else
    echo "run: $what ended as it started (on port $port, $setting)" >&2
  fi
  exit 1
}

# Each service in a session of its own (see above): the run's end stops it, after the
# application. setsid runs it in place (a job of a script leads no process group), so $! is it.
setsid setpriv --pdeathsig TERM -- sh -c "$ends_with_run" sh $$ \
  "$BUILD_DIR/tools/service/orvane-service" --port "$PORT" --demo-account "$DEMO_EMAIL" \
  {run_lock}>&- {run_err}>&- &
pids+=($!)
# Asked for its home page: a bare connection to probe the port would be logged as one closed
# without a request.
wait_until "the local service" "${pids[-1]}" "$PORT" ORVANE_SERVICE_PORT \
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
KIT_LOG="$KIT_DIR/kit-service.log"
setsid setpriv --pdeathsig TERM -- sh -c "$ends_with_run" sh $$ \
  "$BUILD_DIR/tools/kitservice/orvane-kit-service" --port "$KIT_PORT" --directory "$KIT_DIR" \
  >"$KIT_LOG" 2>&1 {run_lock}>&- {run_err}>&- &
pids+=($!)
# Its own line says when it listens: a bare connection to probe the port would be logged as a
# failed TLS handshake.
wait_until "the kit service stand-in (see $KIT_LOG)" "${pids[-1]}" "$KIT_PORT" \
  ORVANE_KIT_SERVICE_PORT grep -q '^listening on ' "$KIT_LOG"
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
# certificate (public) in a folder of their own. The user is changed in place (setpriv execs what
# it runs) rather than through runuser, which stays as the application's parent and handles the
# run's signals its own way: it kills the application 2 s after a SIGTERM, and at once on a
# second, cutting its quit and its tone short.
if [ "$(id -u)" -eq 0 ]; then
  user=${SUDO_USER:-}
  if [ -n "$user" ] && [ "$user" != root ] && uid=$(id -u "$user" 2>/dev/null) &&
     gid=$(id -g "$user" 2>/dev/null) &&
     as_user=(--reuid="$uid" --regid="$gid" --init-groups --inh-caps=-all) &&
     setpriv "${as_user[@]}" -- test -x "$app"; then
    home=$(getent passwd "$user" | cut -d: -f6)
    user_dir=$(mktemp -d -t orvane-run.XXXXXX)
    cp "$bundle/Info.plist" "$user_dir/Info.plist"
    cp "$KIT_DIR/ca.pem" "$user_dir/ca.pem"
    chown -R "$uid:$gid" "$user_dir"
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
       ! setpriv "${as_user[@]}" -- test -r "$XAUTHORITY"; then
      install -m 0600 -o "$uid" "$XAUTHORITY" "$user_dir/Xauthority"
      user_vars+=("XAUTHORITY=$user_dir/Xauthority")
    fi
    as_user+=(-- env "${unset_vars[@]}" "${user_vars[@]}")
    echo "run: starting the application as $user (the services run as root)"
  else
    as_user=()
    if [ -n "$user" ] && [ "$user" != root ]; then
      echo "run: $user cannot run $app (is the checkout in a folder only root can read?);" \
        "running as root: Facebook sign-in will be unavailable"
    else
      echo "run: running as root: Facebook sign-in will be unavailable (the web engine does not" \
        "run as root); start scripts/run.sh through sudo from your own account to have it"
    fi
  fi
fi
if [ ${#as_user[@]} -eq 0 ]; then as_user=(--); fi

# In a session of its own (see above), as a job the run waits for, so that the run's traps
# run as soon as a signal comes rather than once the application has ended. Its id is the
# application's own: setsid, setpriv, the shell and env each replace themselves with what follows.
stop_if_asked
setsid setpriv --pdeathsig TERM "${as_user[@]}" sh -c "$ends_with_run" sh $$ env \
  ORVANE_SERVICE_BASE_URL="http://127.0.0.1:$PORT" \
  ORVANE_BUNDLE_PATH="$bundle" \
  ORVANE_KIT_PINNED_ROOTS="$pinned_roots" \
  SettingsEndpoint="https://127.0.0.1:$KIT_PORT" \
  ConfigureEndpoint="https://127.0.0.1:$KIT_PORT" \
  CrashKitReportsEndpoint="https://127.0.0.1:$KIT_PORT" \
  "$app" {run_lock}>&- {run_err}>&- &
app_pid=$!
# A signal that came as it started, before its id was known.
if [ -n "$stop" ] && [ -z "$asked" ]; then
  kill -TERM "$app_pid" 2>/dev/null || true
  asked=1
fi
# Until it ends by itself, or a signal stops the run (end_run then waits for its quit). Bash's own
# line about a job ended by a signal goes nowhere (it names the job's whole command and a line of
# this script); what happened is said below.
status=0
while :; do
  wait "$app_pid" 2>/dev/null && status=0 || status=$?
  stop_if_asked
  if ended "$app_pid"; then break; fi
done
app_pid=

# The application ended by a signal not sent by the run ends the run too; after a crash, the
# crash kit sends its report at the next start.
if [ "$status" -gt 128 ]; then
  signal=$(kill -l "$((status - 128))" 2>/dev/null || echo "$((status - 128))")
  case $signal in
    SEGV | BUS | ILL | FPE | ABRT | TRAP | SYS)
      echo "run: the application crashed (SIG$signal); the services stop with it." >&2
      echo "run: start it again with scripts/run.sh: the crash report is sent at that start, and" \
        "$KIT_LOG then shows 'POST /sdk-api/v1/platforms/mac/apps/$bundle_id/reports -> 200'." >&2
      ;;
    KILL)
      echo "run: the application was killed (SIGKILL: kill -9, a force-quit of the process or the" \
        "out-of-memory killer), so its tone, if one sounded, was cut; the services stop with it." >&2
      ;;
    *)
      echo "run: the application was ended by SIG$signal; the services stop with it." >&2
      ;;
  esac
fi
exit "$status"
