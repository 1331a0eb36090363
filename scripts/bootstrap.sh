#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the launcher need.
# Runs as root (apt-get); installs only what is missing and stays quiet otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libzip-dev libdeflate-dev libarchive-dev zipcmp zipmerge ziptool
  libgtest-dev libgmock-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth x11-apps x11-utils imagemagick fonts-bebas-neue
  nodejs npm zip unzip curl python3 python3-fonttools python3-brotli procps psmisc
  libarchive-tools time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on some machines; only ask apt for them when absent.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages (${filtered[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "bootstrap: installing ${filtered[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
fi
