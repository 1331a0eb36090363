#!/usr/bin/env bash
# The thread check: every suite that needs no window (labels "unit" and "faults") built with
# ThreadSanitizer and run; any report of a data race, a lock-order inversion or a misuse of a
# lock fails its test. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_TSAN=ON \
  -DLAUNCHER_LOG_LEVEL=debug -DLAUNCHER_AUTOMATION=ON \
  -DLAUNCHER_API_BASE_URL=https://127.0.0.1:18453/v2 -DLAUNCHER_ID=3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f \
  -DLAUNCHER_CA_FILE="$PWD/$build/demo/ca.pem" >/dev/null
cmake --build "$build"

# tests/tsan.supp says, line by line, why each report it silences lies outside the launcher.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4 suppressions=$PWD/tests/tsan.supp"
cd "$build"
if [ $# -gt 0 ]; then
  ctest --output-on-failure -j2 "$@"
else
  ctest --output-on-failure -j2 -L 'unit|faults'
fi
