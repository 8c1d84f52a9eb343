#!/usr/bin/env bash
# Installs what is missing, builds, starts the local service with a demo account, and starts
# the application pointed at it. The service stops when the application ends.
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

"$BUILD_DIR/tools/service/orvane-service" --port "$PORT" --demo-account "$DEMO_EMAIL" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run: the local service did not start (is port $PORT in use? set ORVANE_SERVICE_PORT)" >&2
    exit 1
  fi
  sleep 0.1
done
echo "run: local service on http://127.0.0.1:$PORT; demo account $DEMO_EMAIL, password from ORVANE_DEMO_PASSWORD (default orvane-demo)"

ORVANE_SERVICE_BASE_URL="http://127.0.0.1:$PORT" "$BUILD_DIR/app/orvane"
