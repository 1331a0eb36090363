#!/usr/bin/env bash
# Start-up benchmark of the launcher's window against WebKitGTK's MiniBrowser: cold start to
# the page's first load, median of several runs on a private Xvfb, with the resident memory of
# every process of each. RUNS=n sets the number of runs (default 7).
set -euo pipefail
cd "$(dirname "$0")/../.."

minibrowser=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
if [ ! -x "$minibrowser" ]; then
  echo "bench/shell: MiniBrowser not found at $minibrowser (it comes with libwebkit2gtk-4.1-0)" >&2
  exit 1
fi
if [ ! -f frontend/dist/index.html ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)
fi

build=build/bench-shell
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_SANITIZE=OFF -DLAUNCHER_AUTOMATION=OFF \
  -DLAUNCHER_LOG_LEVEL=error >/dev/null
cmake --build "$build" --target shell_bench_app -- -j2 >/dev/null

python3 bench/shell/startup.py --launcher "$build/bench/shell/shell_bench_app" --minibrowser "$minibrowser" \
  --dist frontend/dist --bridge-dir src/shell --runs "${RUNS:-7}"
