#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export ORVANE_BUILD_DIR=${ORVANE_BUILD_DIR:-build}
scripts/build.sh -DORVANE_WERROR=ON
cd "$ORVANE_BUILD_DIR"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
