#!/usr/bin/env bash
# The thread check: every suite that needs no window (labels "unit" and "faults") built with
# ThreadSanitizer and run; any report of a data race, a lock-order inversion or a misuse of a
# lock fails its test. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

source scripts/test_build.sh
build=build/tsan
configure_test_build "$build" -DLAUNCHER_TSAN=ON
cmake --build "$build"

# tests/tsan.supp says, line by line, why each report it silences lies outside the launcher.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4 suppressions=$PWD/tests/tsan.supp"
cd "$build"
if [ $# -gt 0 ]; then
  ctest --output-on-failure -j2 "$@"
else
  ctest --output-on-failure -j2 -L 'unit|faults'
fi
