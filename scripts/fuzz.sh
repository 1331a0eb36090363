#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang's libFuzzer and runs each for a while.
#
#   bash scripts/fuzz.sh [seconds] [target...]
#
# Each target runs for the given seconds (default 300) on its seed corpus (tests/fuzz/corpus/
# <target>) and a working corpus that grows across runs (build/fuzz/corpus/<target>). An input
# that breaks a promise is saved in build/fuzz/crashes/<target>/; it belongs in
# tests/fuzz/crashes/<target>/ once the fault is fixed, where the test command replays it.
# The targets: records catalogue deep_link semver stored_files net_head archive.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(records catalogue deep_link semver stored_files net_head archive)

bash scripts/bootstrap.sh
# clang 19, the newest of Debian 12 whose C++ library support reads the launcher's C++23, and
# its runtime libraries, which hold libFuzzer.
fuzz_packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DLAUNCHER_FUZZ=ON >/dev/null
cmake --build "$build"

# The targets write their files under a folder of their own, in memory where the machine has one.
scratch=$(mktemp -d "${FUZZ_TMPDIR:-/dev/shm}/launcher-fuzz-XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  crashes=$build/crashes/$target
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $target for ${seconds}s"
  # A target may come with a dictionary of the words its format is made of.
  dict=()
  [ -f "tests/fuzz/$target.dict" ] && dict=(-dict="tests/fuzz/$target.dict")
  # A reader's memory is bounded: no single allocation above 256 MiB (the catalogue's cap is
  # 64 MiB), no more than 2 GiB in all; an input that takes 30 s is a hang.
  # The processor time a run used is what says how long it fuzzed on a busy machine.
  if ! TMPDIR=$scratch /usr/bin/time -o "$build/$target.time" -f '%U %S' \
      "$build/tests/fuzz/fuzz_$target" "$corpus" "tests/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=256 \
      "${dict[@]}" -artifact_prefix="$crashes/" -print_final_stats=1 2>"$build/$target.log"; then
    echo "fuzz: $target broke a promise; see $build/$target.log and $crashes/" >&2
    status=1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "$build/$target.log" | tail -3 || true
  # (A run that failed has its exit status on a line before the times.)
  tail -1 "$build/$target.time" | awk -v t="$target" '{ printf "fuzz: %s used %.0f CPU-seconds\n", t, $1 + $2 }'
done
exit $status
