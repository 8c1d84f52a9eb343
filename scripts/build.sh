#!/usr/bin/env bash
# Configures and builds Orvane into build/ (or $ORVANE_BUILD_DIR): everything, or only the
# targets named with --target (before any CMake option).
#   scripts/build.sh [--target NAME]... [cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ORVANE_BUILD_DIR:-build}
targets=()
while [ $# -ge 2 ] && [ "$1" = "--target" ]; do
  targets+=("$2")
  shift 2
done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
else
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target "${targets[@]}"
fi
