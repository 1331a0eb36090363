#!/usr/bin/env bash
# Installs what is missing, builds a launcher configured for the bundled demo catalogue, starts
# the catalogue and the launcher. Without a display the launcher runs under Xvfb and a
# screenshot of its window is taken once the library has loaded. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/bootstrap.sh

port=${DEMO_PORT:-18443}
demo=$root/build/demo
launcher_id=3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f
build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_BUILD_TESTS=OFF \
  -DLAUNCHER_API_BASE_URL="https://127.0.0.1:$port/v2" -DLAUNCHER_ID="$launcher_id" \
  -DLAUNCHER_CA_FILE="$demo/ca.pem" >/dev/null
cmake --build "$build" --target launcher demo_catalogue

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

mkdir -p "$demo"
"$build/tools/demo_catalogue" --dir "$demo" --port "$port" >"$demo/catalogue.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "demo catalogue ready" "$demo/catalogue.log" && break; sleep 0.1; done
grep -q "demo catalogue ready" "$demo/catalogue.log" || { cat "$demo/catalogue.log"; exit 1; }

# The launcher lives in a folder of its own, holding version 1.0.0 (the catalogue's current
# release), so that it installs its applications there and finds itself current.
home=$demo/launcher
mkdir -p "$home"
cp "$build/src/main/launcher" "$home/launcher"
printf '\001\000\000\000\000\000\000\000\000\000\000\000' >"$home/.version"

if [ -z "${DISPLAY:-}" ]; then
  display=:${DEMO_DISPLAY:-77}
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  headless=1
fi

(cd "$home" && exec ./launcher "$@") &
pids+=($!)
echo "launcher started from $home against https://127.0.0.1:$port/v2"

if [ -n "${headless:-}" ]; then
  # The library has loaded once every card has asked for its application's record.
  for _ in $(seq 600); do [ "$(grep -c "/v2/apps/public/" "$demo/catalogue.log")" -ge 3 ] && break; sleep 0.1; done
  sleep 3  # let the cards' pictures and fonts settle
  shot=$demo/screenshot.png
  import -window root "$shot"
  echo "screenshot of the library: $shot"
fi
echo "press Ctrl-C to stop the launcher and the catalogue"
wait "${pids[-1]}" || true
