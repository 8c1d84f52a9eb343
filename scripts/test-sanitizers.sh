#!/usr/bin/env bash
# Builds a sanitizer tree of its own and runs the tests it is for:
#   scripts/test-sanitizers.sh asan [ctest options]  address and undefined-behaviour sanitizers,
#                                                    every test but the end-to-end ones (build-asan/)
#   scripts/test-sanitizers.sh tsan [ctest options]  thread sanitizer, the threaded tests
#                                                    (build-tsan/)
# ORVANE_JOBS (default 4) bounds both the build's jobs and the tests run side by side: a
# sanitizer's tests are slower and larger, and a loaded machine turns timing into failures.
# The undefined-behaviour sanitizer reports and goes on (the crash drivers fault on purpose through
# null pointers, cmake/OrvaneTesting.cmake), so CTest's verdict misses its reports: after CTest,
# every "runtime error:" of the tests' output is listed, and one outside the crash drivers' own
# faults fails the run. The exit status is CTest's, or 1 for such a report.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 asan|tsan [ctest options]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
kind=$1
shift
# The threaded tests: the dispatch and operation queues; the crash kit's submission flow, reports
# controller and start-up; the secrets' sign-out list and sign-in owner (with the keychain over
# them, and the real keyring's store); the audio renderer and the PulseAudio stream writer.
threaded=(platform_dispatch_test
  kits_crash_report_test kits_crash_reporting_controller_test kits_crash_kit_test
  platform_app_unit_test platform_app_interleaving_test platform_app_tone_sequence_test platform_app_tone_writer_test api_unit_test platform_app_secret_store_test
  signals_pulse_output_test signals_pulse_output_stall_test signals_pulse_output_change_test)
case "$kind" in
  asan)
    dir=build-asan
    option=-DORVANE_SANITIZE=ON
    targets=()
    selection=(-LE e2e)
    ;;
  tsan)
    dir=build-tsan
    option=-DORVANE_TSAN=ON
    # One executable serves both pulse output entries (the stall's is a shard of it).
    targets=(--target platform_dispatch_test kits_crash_report_test
      kits_crash_reporting_controller_test kits_crash_kit_test platform_app_unit_test
      api_unit_test platform_app_secret_store_test signals_pulse_output_test
      signals_pulse_output_change_test)
    selection=(-R "^($(
      IFS='|'
      echo "${threaded[*]}"
    ))\$")
    # The real keyring's store (platform_app_secret_store_test) against a gnome-keyring started
    # beside an instrumented build: its first answers come later than the 2 s a person's start
    # waits. The tests that are about that bound set their own.
    export ORVANE_KEYCHAIN_TIMEOUT_MS=${ORVANE_KEYCHAIN_TIMEOUT_MS:-15000}
    ;;
  *) usage ;;
esac
dir=${ORVANE_BUILD_DIR:-$dir}
jobs=${ORVANE_JOBS:-4}

scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR=ON \
  -DORVANE_BUILD_BENCH=OFF -DORVANE_DEBUG_INFO=lines "$option"
# The build runs its own generators (the images, the tones), instrumented like the rest: under the
# thread sanitizer, Qt's own pooled threads inside them (QImage's scaling) report what the
# sanitizer cannot see through uninstrumented Qt. What is checked here is the tests, which CTest
# runs with their own sanitizer options; the generators' reports are left out.
if [ "$kind" = tsan ]; then
  TSAN_OPTIONS=report_bugs=0 cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
else
  cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
fi
cd "$dir"
status=0
ctest --output-on-failure --parallel "$jobs" "${selection[@]}" "$@" || status=$?

# The crash drivers' own faults: a child that dereferences null or misaligns on purpose. Each
# report is one line "<file>:<line>:<column>: runtime error: ..."; those in a crash driver's
# source are expected, any other is a finding.
log=Testing/Temporary/LastTest.log
if [ -r "$log" ]; then
  reports=$(grep -a 'runtime error:' "$log" | sort | uniq -c | sort -rn || true)
  if [ -n "$reports" ]; then
    echo
    echo "Undefined behaviour reported (count, place, what):"
    echo "$reports"
    if echo "$reports" | grep -v -E '/tests/kits/crash/(CrashDriver|LibraryThread)\.cpp:' >/dev/null; then
      echo "Undefined behaviour outside the crash drivers' deliberate faults: failing." >&2
      [ "$status" -ne 0 ] || status=1
    fi
  fi
fi
exit "$status"
