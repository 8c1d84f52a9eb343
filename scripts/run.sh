#!/usr/bin/env bash
# Installs what is missing, builds, starts the local service with a demo account and the local
# kit service stand-in, and starts the application pointed at both, with a demo API key for its
# kits as a distributor's build carries one (scripts/start.sh). Both services stop when the
# application ends, and the application ends when the run does.
# Started by root through sudo, the application runs as the user who asked (SUDO_USER).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only what the run starts (scripts/test.sh builds the tests and the rest).
scripts/build.sh --target orvane_run
# The same process: a signal sent to the run reaches what it started through it.
exec scripts/start.sh
