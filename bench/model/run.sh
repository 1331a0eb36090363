#!/usr/bin/env bash
# Builds the model benchmark without sanitizers and prints our decoder's time per page of 100
# applications as a ratio to nlohmann's own parse of the same bytes.
# Usage: bench/model/run.sh [rounds] [iterations-per-round]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-model}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_SANITIZE=OFF &&
       ninja -C "$build" -j2 model_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
"$build/bench/model/model_bench" "$@"
