#!/bin/sh
# Stand-in for the updater program, embedded until the updater is built with the launcher.
echo "updater: this launcher was built without its updater" >&2
exit 1
