#!/usr/bin/env bash
# Runs a test program as the unprivileged user "nobody" when started as root, so that what
# depends on the user (socket owners, file modes) is checked as an ordinary user would meet it.
# The program is copied to a folder that user can read, since a build folder may not be.
set -euo pipefail
program=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  exec "$program" "$@"
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$program" "$dir/"
chmod 755 "$dir" "$dir/$(basename "$program")"
# The thread check's suppressions file is copied along for the same reason.
tsan_options=${TSAN_OPTIONS:-}
if [[ $tsan_options =~ suppressions=([^ :]+) ]]; then
  cp "${BASH_REMATCH[1]}" "$dir/tsan.supp"
  chmod 644 "$dir/tsan.supp"
  tsan_options=${tsan_options/${BASH_REMATCH[1]}/$dir/tsan.supp}
fi
cd "$dir"
setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
  env ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" TSAN_OPTIONS="$tsan_options" \
  "./$(basename "$program")" "$@"
