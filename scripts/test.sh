#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A tree of its own, apart from the run's build/: built with other flags, it would rebuild the
# whole of the run's tree and replace the binary of a run still going.
export ORVANE_BUILD_DIR=${ORVANE_BUILD_DIR:-build-tests}
# The benchmarks are run by hand from a Release tree (README); the test run does not build them.
# Its libraries carry line tables, not full debug information (ORVANE_DEBUG_INFO in CMakeLists.txt).
scripts/build.sh -DORVANE_WERROR=ON -DORVANE_BUILD_BENCH=OFF -DORVANE_DEBUG_INFO=lines
cd "$ORVANE_BUILD_DIR"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
