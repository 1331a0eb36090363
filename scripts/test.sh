#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers on, and runs every test:
# the page's tests (Vitest) and every C++ suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent && npm test --silent)
fi

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=ON \
  -DLAUNCHER_LOG_LEVEL=debug -DLAUNCHER_AUTOMATION=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
cd "$build" && ctest --output-on-failure -j2 "$@"
