#!/usr/bin/env bash
# Installs what is missing, builds, starts the local service with a demo account and the local
# kit service stand-in, and starts the application pointed at both, with a demo API key for its
# kits as a distributor's build carries one. Both services stop when the application ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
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
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT INT TERM

"$BUILD_DIR/tools/service/orvane-service" --port "$PORT" --demo-account "$DEMO_EMAIL" &
pids+=($!)
wait_until "the local service" "${pids[-1]}" ORVANE_SERVICE_PORT port_open "$PORT"
echo "run: local service on http://127.0.0.1:$PORT; demo account $DEMO_EMAIL, password from ORVANE_DEMO_PASSWORD (default orvane-demo)"

# The kit service stand-in makes its demo authority in KIT_DIR on the first run and reuses it;
# every request the kits send is one line of its log.
mkdir -p -m 0700 "$KIT_DIR"
KIT_LOG="$KIT_DIR/kit-service.log"
"$BUILD_DIR/tools/kitservice/orvane-kit-service" --port "$KIT_PORT" --directory "$KIT_DIR" \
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

ORVANE_SERVICE_BASE_URL="http://127.0.0.1:$PORT" \
ORVANE_BUNDLE_PATH="$bundle" \
ORVANE_KIT_PINNED_ROOTS="$KIT_DIR/ca.pem" \
SettingsEndpoint="https://127.0.0.1:$KIT_PORT" \
ConfigureEndpoint="https://127.0.0.1:$KIT_PORT" \
CrashKitReportsEndpoint="https://127.0.0.1:$KIT_PORT" \
  "$BUILD_DIR/app/orvane"
