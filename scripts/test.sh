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
# CTest's summary names the tests it skipped, not why: after it, each skipped test with its
# reason, read from the output CTest keeps of every test (Testing/Temporary/LastTest.log). The
# exit status is CTest's.
summary=$(mktemp -t orvane-ctest.XXXXXX)
trap 'rm -f "$summary"' EXIT
status=0
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@" | tee "$summary" || status=$?
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary")
if [ -n "$skipped" ] && [ -r Testing/Temporary/LastTest.log ]; then
  echo
  echo "Why each skipped test skipped:"
  # A GoogleTest executable's reason for a case is what follows its "Skipped" line up to the
  # case's "[  SKIPPED ]"; another program's (a wrapper script's), the last lines it printed.
  awk -v skipped="$skipped" '
    BEGIN { n = split(skipped, names, "\n"); for (i = 1; i <= n; i++) wanted[names[i]] = 1 }
    !inside && /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name) }
    !inside && /^Output:$/ && (name in wanted) {
      print "  " name ":"
      inside = 1; lines = 0; cases = 0; reason = 0; why = ""
      getline  # the rule under "Output:"
      next
    }
    !inside { next }
    /^<end of output>$/ {
      if (cases == 0) for (i = (lines > 3 ? lines - 2 : 1); i <= lines; i++) print "    " line[i]
      inside = 0; name = ""; next
    }
    { line[++lines] = $0 }
    / Skipped$/ { reason = 1; why = ""; next }
    reason && /^\[  SKIPPED \] / {
      sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, "")
      print "    " $0 ":" why
      cases++; reason = 0; next
    }
    reason && $0 != "" { why = why " " $0 }
  ' Testing/Temporary/LastTest.log
fi
exit "$status"
