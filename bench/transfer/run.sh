#!/usr/bin/env bash
# Transfer benchmarks, each beside its peer tool in the same run:
#   download: DownloadFile with a working progress callback vs `curl -s -o`, same loopback
#             HTTPS server, same URL; reports our throughput / curl's (goal >= 0.95).
#   extract:  ExtractArchive vs `unzip -q -o` and `bsdtar -xf` of one generated archive
#             (a few hundred large compressible files + 20,000 small ones, ~1 GiB unpacked),
#             each into a fresh folder; reports our time / theirs (goal <= 1 against unzip).
# Peak resident memory of every run comes from /usr/bin/time. Medians of BENCH_RUNS runs.
# Usage: bench/transfer/run.sh   (env: BENCH_RUNS=3 BENCH_DOWNLOAD_MIB=1024 BENCH_WORK_DIR=...)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-transfer}
runs=${BENCH_RUNS:-3}
download_mib=${BENCH_DOWNLOAD_MIB:-1024}
large_count=${BENCH_LARGE_FILES:-300}
large_size=${BENCH_LARGE_SIZE:-3145728}
small_count=${BENCH_SMALL_FILES:-20000}

for tool in curl unzip bsdtar zip openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/bootstrap.sh" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_WORK_DIR:-/tmp}/transfer-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "building (Release, no sanitizers) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 download_bench extract_bench transfer_bench_server >/dev/null
download="$build/bench/transfer/download_bench"
extract="$build/bench/transfer/extract_bench"
server="$build/bench/transfer/transfer_bench_server"

# measure NAME CMD...: runs the command under /usr/bin/time and appends
# "NAME wall-seconds peak-KiB cpu-seconds" to the results.
measure() {
  local name=$1; shift
  sync
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.out" "$@" >/dev/null 2>"$work/stderr.out" || {
    echo "$name failed:" >&2; cat "$work/stderr.out" >&2; exit 1; }
  awk -v n="$name" '{ printf "%s %s %s %.2f\n", n, $1, $2, $3 + $4 }' "$work/time.out" >>"$work/results"
}
# median NAME FIELD: the median of one field (2 = seconds, 3 = KiB, 4 = CPU seconds) over the
# runs of NAME.
median() {
  awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$work/results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mib_per_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
: >"$work/results"

# ---------------------------------------------------------------------------------- download
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=transfer-bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
  -extfile server.ext 2>/dev/null

"$server" server.pem server.key port &
server_pid=$!
for _ in $(seq 100); do [ -f port ] && break; sleep 0.1; done
port=$(cat port)
small_bytes=$((64 * 1048576))
big_bytes=$((download_mib * 1048576))
echo "download: $download_mib MiB (and 64 MiB for the memory check) from https://127.0.0.1:$port, $runs runs"

for size in "$small_bytes" "$big_bytes"; do
  url="https://127.0.0.1:$port/bytes/$size"
  for run in $(seq "$runs"); do
    measure "ours-$size" "$download" "$url" "$work/dl-ours" "$work/ca.pem"
    [ "$(stat -c %s "$work/dl-ours")" = "$size" ] || { echo "our download is incomplete" >&2; exit 1; }
    rm -f "$work/dl-ours"
    measure "curl-$size" curl -s -o "$work/dl-curl" --cacert "$work/ca.pem" "$url"
    [ "$(stat -c %s "$work/dl-curl")" = "$size" ] || { echo "curl's download is incomplete" >&2; exit 1; }
    rm -f "$work/dl-curl"
  done
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=

ours_s=$(median "ours-$big_bytes" 2); curl_s=$(median "curl-$big_bytes" 2)
echo
printf '%-26s %9s %8s %8s %14s %14s\n' "download" "seconds" "MiB/s" "CPU s" "peak RSS MiB" "(64 MiB file)"
for name in ours curl; do
  label="curl -s -o"; [ "$name" = ours ] && label="DownloadFile + progress"
  printf '%-26s %9s %8s %8s %14s %14s\n' "$label" "$(median "$name-$big_bytes" 2)" \
    "$(mib_per_s "$big_bytes" "$(median "$name-$big_bytes" 2)")" "$(median "$name-$big_bytes" 4)" \
    "$(mib "$(median "$name-$big_bytes" 3)")" "$(mib "$(median "$name-$small_bytes" 3)")"
done
echo "ratio throughput ours/curl: $(ratio "$curl_s" "$ours_s")   (goal >= 0.95)"
echo "ratio CPU time ours/curl:   $(ratio "$(median "ours-$big_bytes" 4)" "$(median "curl-$big_bytes" 4)")"

# ---------------------------------------------------------------------------------- extract
echo
echo "extract: generating $large_count x $large_size-byte files + $small_count small files"
"$extract" make-tree "$work/tree" "$large_count" "$large_size" "$small_count"
tree_bytes=$(du -sb "$work/tree" | cut -f1)
(cd "$work/tree" && zip -q -r "$work/bench.zip" .)
rm -rf "$work/tree"
archive_bytes=$(stat -c %s "$work/bench.zip")
echo "archive: $(mib "$((archive_bytes / 1024))") MiB holding $(mib "$((tree_bytes / 1024))") MiB, $runs runs each"

for run in $(seq "$runs"); do
  measure ours "$extract" extract "$work/bench.zip" "$work/x-ours"
  measure unzip unzip -q -o "$work/bench.zip" -d "$work/x-unzip"
  mkdir -p "$work/x-bsdtar"
  measure bsdtar bsdtar -xf "$work/bench.zip" -C "$work/x-bsdtar"
  if [ "$run" = 1 ]; then
    diff -r "$work/x-ours" "$work/x-unzip" >/dev/null || { echo "extracted trees differ" >&2; exit 1; }
  fi
  rm -rf "$work/x-ours" "$work/x-unzip" "$work/x-bsdtar"
done

ours_x=$(median ours 2)
echo
printf '%-26s %9s %8s %14s\n' "extract" "seconds" "CPU s" "peak RSS MiB"
for name in ours unzip bsdtar; do
  label=$name; [ "$name" = ours ] && label="ExtractArchive"
  printf '%-26s %9s %8s %14s\n' "$label" "$(median "$name" 2)" "$(median "$name" 4)" "$(mib "$(median "$name" 3)")"
done
echo "ratio time ours/unzip:  $(ratio "$ours_x" "$(median unzip 2)")   (goal <= 1)"
echo "ratio time ours/bsdtar: $(ratio "$ours_x" "$(median bsdtar 2)")"
