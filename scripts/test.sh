#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers on, and runs every test:
# the page's tests (Vitest), the Windows suites under Wine, every C++ suite through CTest with
# AddressSanitizer and UBSan, and last the thread check (scripts/tsan.sh: the suites that need no
# window, built again with ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

# The Windows cross build and its suites under Wine (scripts/windows.sh) run with everything
# else. `-L windows` runs them alone; any other choice of tests (-L, -LE, -R, -E) leaves them out,
# and the thread check with them.
windows=all
prev=
for arg in "$@"; do
  case "$prev|$arg" in
    -L\|windows | --label-regex\|windows | *\|-Lwindows | *\|--label-regex=windows) windows=only ;;
    -L\|* | --label-regex\|* | -LE\|* | --label-exclude\|* | -R\|* | --tests-regex\|* | -E\|* | --exclude-regex\|*) [ "$windows" = only ] || windows=skip ;;
    *\|-L?* | *\|--label-regex=* | *\|-LE?* | *\|--label-exclude=* | *\|-R?* | *\|--tests-regex=* | *\|-E?* | *\|--exclude-regex=*)
      [ "$windows" = only ] || windows=skip ;;
  esac
  prev=$arg
done
if [ "$windows" = only ]; then
  exec bash scripts/windows.sh
fi

source scripts/test_build.sh
build=build/test
configure_test_build "$build" -DLAUNCHER_SANITIZE=ON
# The build installs the page's packages when they are missing or stale and builds the page.
cmake --build "$build"
(cd frontend && npm test --silent)
if [ "$windows" = all ]; then
  bash scripts/windows.sh
fi
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1
  cd "$build" && ctest --output-on-failure -j2 "$@"
)
if [ "$windows" = all ]; then
  bash scripts/tsan.sh
fi
