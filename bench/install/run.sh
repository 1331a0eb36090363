#!/usr/bin/env bash
# The whole install through the real launcher, as a player runs it, beside the usual tools on
# the same archive and the same server in the same run:
#   download: the launcher's install (its window under Xvfb, the page receiving every event)
#             against `curl -s -o`, both from one nginx HTTPS server on loopback;
#   extract:  the same install's extraction against `unzip -q` and `bsdtar -xf`.
#   whole:    the install from the page's call to "app-update-completed" against `curl -o`
#             followed by `bsdtar -xf`, on loopback at full speed and on a link held at
#             BENCH_RATE bytes per second by nginx (limit_rate; 50 MB/s by default).
# Prints medians, the ratios (goals: the whole install at 0.7 times curl then bsdtar or better
# at full speed, and at 1.1 times curl alone or better on the held link; download at 1.0 times
# curl's throughput or better) and peak memory (goal: at most 16 MiB above the launcher's figure
# before the install).
# Usage: bench/install/run.sh   (env: BENCH_RUNS=3 BENCH_WORK_DIR=/tmp BENCH_LARGE_FILES=150 BENCH_RATE=50000000 ...)
# Needs root for the packages it installs when missing (nginx).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-install}

bash "$root/scripts/bootstrap.sh"
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "bench/install: nginx is missing; run as root to install it" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
fi

# The launcher trusts a throw-away authority whose file stays at one place in the build
# folder, because its path is a build setting.
mkdir -p "$build/ca"
if [ ! -f "$build/ca/server.pem" ]; then
  (cd "$build/ca"
   openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj /CN=install-bench-ca 2>/dev/null
   openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
   printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
   openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
     -extfile server.ext 2>/dev/null)
fi

port=${BENCH_PORT:-18463}
launcher_id=3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f
echo "building the launcher (Release, WebDriver automation, no sanitizers) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_SANITIZE=OFF -DLAUNCHER_BUILD_TESTS=OFF \
  -DLAUNCHER_AUTOMATION=ON -DLAUNCHER_LOG_LEVEL=error \
  -DLAUNCHER_API_BASE_URL="https://127.0.0.1:$port/v2" -DLAUNCHER_ID="$launcher_id" \
  -DLAUNCHER_CA_FILE="$build/ca/ca.pem" >/dev/null
cmake --build "$build" --target launcher -- -j2 >/dev/null
# The download routine alone, from the transfer benchmarks' release build.
transfer=$root/build/bench-transfer
cmake -S "$root" -B "$transfer" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_SANITIZE=OFF >/dev/null
ninja -C "$transfer" -j2 download_bench >/dev/null

python3 "$root/bench/install/install_bench.py" --launcher "$build/src/main/launcher" --ca-dir "$build/ca" \
  --port "$port" --launcher-id "$launcher_id" --runs "${BENCH_RUNS:-3}" --work "${BENCH_WORK_DIR:-/tmp}" \
  --download-routine "$transfer/bench/transfer/download_bench"
