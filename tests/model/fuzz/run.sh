#!/usr/bin/env bash
# Builds the record decoder's libFuzzer target with Debian's clang (it is not part of the CMake
# build) and runs it. Findings land in the output folder as crash-* files.
# Usage: tests/model/fuzz/run.sh [seconds]   (default 180)
# Needs clang 16 or later (Debian 12: apt-get install clang-16 libclang-rt-16-dev); clang 14
# cannot instantiate std::expected of libstdc++ 12.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${FUZZ_DIR:-$root/build/fuzz-model}
seconds=${1:-180}

cxx=${CXX_FUZZ:-clang++-16}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run.sh: $cxx is missing; install it with: apt-get install clang-16 libclang-rt-16-dev" >&2
  exit 1
fi

mkdir -p "$out/corpus"
# clang 16 still reports C++20 concepts as incomplete, which hides std::expected in libstdc++ 12;
# its concepts support is good enough for <expected>, so the feature macro is raised.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
"$cxx" "${flags[@]}" "$here/record_decoder_fuzz.cpp" \
  "$root/src/model/entity.cpp" "$root/src/model/json.cpp" "$root/src/model/text.cpp" \
  "$root/src/core/error.cpp" "$root/src/core/uuid.cpp" "$root/src/core/time.cpp" \
  -lfmt -o "$out/record_decoder_fuzz"

cd "$out"
./record_decoder_fuzz -max_total_time="$seconds" -max_len=8192 -dict="$here/keys.dict" \
  -print_final_stats=1 corpus "$here/seeds"
