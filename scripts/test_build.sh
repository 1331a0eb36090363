# Sourced by scripts/test.sh and scripts/tsan.sh: the one configuration of the test builds, which
# differ only in their sanitizer. The test build is a launcher for the demo catalogue on its own
# port, which the end-to-end tests start with a certificate authority made at start under the
# build folder.
#
#   configure_test_build <build folder> <sanitizer option>...
configure_test_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" \
    -DLAUNCHER_LOG_LEVEL=debug -DLAUNCHER_AUTOMATION=ON \
    -DLAUNCHER_API_BASE_URL=https://127.0.0.1:18453/v2 -DLAUNCHER_ID=3f2c8a4e-1b7d-4c39-9e0f-5a6b7c8d9e0f \
    -DLAUNCHER_CA_FILE="$PWD/$build/demo/ca.pem" >/dev/null
}
