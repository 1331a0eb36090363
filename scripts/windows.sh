#!/usr/bin/env bash
# Cross-builds every area below the window, the window's portable part and updater.exe for
# Windows x86-64 with mingw-w64 and runs their suites under Wine (CTest label "windows").
#
#   build/windows-deps   libzip, libdeflate, libarchive and GoogleTest built for Windows, once
#   build/windows-host   the native loopback HTTPS server that the Windows suites talk to
#   build/windows        the cross build (launcher.exe at its top), with its own Wine prefix
#
# Wine runs on an X server of the run's own (Xvfb): the launcher's boxes and window need a
# display, and a private one keeps them off the user's screen.
#
# Installs what is missing as root. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/build/windows-deps
host=$root/build/windows-host
build=$root/build/windows
jobs=${LAUNCHER_JOBS:-2}

packages=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev googletest cmake ninja-build xvfb)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "windows: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

toolchain=$root/cmake/windows-x86_64.cmake
mkdir -p "$deps"

# libzip from Debian's source package: static, Windows crypto, no optional codecs.
if [ ! -f "$deps/lib/libzip.a" ]; then
  if [ ! -d "$deps/src" ] || ! ls -d "$deps"/src/libzip-*/ >/dev/null 2>&1; then
    if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
      if [ "$(id -u)" -ne 0 ]; then
        echo "windows: no deb-src source for libzip; run as root once" >&2
        exit 1
      fi
      # The same archive, suites and key as the binary stanza, for source packages.
      sed -n '/^Types: deb$/,/^$/p' /etc/apt/sources.list.d/debian.sources | sed -n '1,/^$/p' |
        sed 's/^Types: deb$/Types: deb-src/' > /etc/apt/sources.list.d/launcher-deb-src.sources
      apt-get update -qq >/dev/null
    fi
    rm -rf "$deps/src" && mkdir -p "$deps/src"
    (cd "$deps/src" && apt-get source -qq libzip >/dev/null 2>&1)
  fi
  src=$(ls -d "$deps"/src/libzip-*/ | head -1)
  cmake -S "$src" -B "$deps/build-libzip" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    >/dev/null
  cmake --build "$deps/build-libzip" -j "$jobs" >/dev/null
  cmake --install "$deps/build-libzip" >/dev/null
fi

# libdeflate from Debian's source package, built by its own Makefile as a static library. The
# source stanza is there once libzip's source has been fetched above.
if [ ! -f "$deps/lib/libdeflate.a" ]; then
  if ! ls -d "$deps"/src-libdeflate/libdeflate-*/ >/dev/null 2>&1; then
    rm -rf "$deps/src-libdeflate" && mkdir -p "$deps/src-libdeflate"
    if ! (cd "$deps/src-libdeflate" && apt-get source -qq libdeflate >/dev/null 2>&1); then
      echo "windows: could not fetch the source package of libdeflate" >&2
      exit 1
    fi
  fi
  src=$(ls -d "$deps"/src-libdeflate/libdeflate-*/ | head -1)
  rm -rf "$deps/build-libdeflate" && cp -r "$src" "$deps/build-libdeflate"
  make -C "$deps/build-libdeflate" -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-gcc-ar-posix \
    libdeflatestatic.lib >/dev/null
  mkdir -p "$deps/lib" "$deps/include"
  cp "$deps/build-libdeflate/libdeflate.h" "$deps/include/"
  cp "$deps/build-libdeflate/libdeflatestatic.lib" "$deps/lib/libdeflate.a"
fi

# libarchive from Debian's source package: only its static library, with zlib and nothing else
# (its streaming zip reader follows an archive while it downloads).
if [ ! -f "$deps/lib/libarchive.a" ]; then
  if ! ls -d "$deps"/src-libarchive/libarchive-*/ >/dev/null 2>&1; then
    rm -rf "$deps/src-libarchive" && mkdir -p "$deps/src-libarchive"
    if ! (cd "$deps/src-libarchive" && apt-get source -qq libarchive >/dev/null 2>&1); then
      echo "windows: could not fetch the source package of libarchive" >&2
      exit 1
    fi
  fi
  src=$(ls -d "$deps"/src-libarchive/libarchive-*/ | head -1)
  cmake -S "$src" -B "$deps/build-libarchive" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DPOSIX_REGEX_LIB=NONE \
    -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_OPENSSL=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF \
    -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF \
    -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_CNG=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF \
    -DENABLE_CAT=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF -DENABLE_TEST=OFF \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    >/dev/null
  cmake --build "$deps/build-libarchive" -j "$jobs" --target archive_static >/dev/null
  mkdir -p "$deps/lib" "$deps/include"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$deps/include/"
  cp "$deps/build-libarchive/libarchive/libarchive_static.a" "$deps/lib/libarchive.a"
fi

# GoogleTest from Debian's source folder.
if [ ! -f "$deps/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$deps/build-googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$deps/build-googletest" -j "$jobs" >/dev/null
  cmake --install "$deps/build-googletest" >/dev/null
fi

# Microsoft's WebView2 SDK from NuGet (the header, and the loader DLL that the launcher carries),
# restored by the .NET SDK from a project file made here, never kept in the source tree.
webview2_version=1.0.4314.35
webview2=$deps/nuget/microsoft.web.webview2/$webview2_version/build/native
if [ ! -f "$webview2/include/WebView2.h" ] || [ ! -f "$webview2/x64/WebView2Loader.dll" ]; then
  if ! command -v dotnet >/dev/null; then
    echo "windows: the .NET SDK (dotnet) is needed to fetch Microsoft's WebView2 SDK from NuGet" >&2
    exit 1
  fi
  mkdir -p "$deps/webview2-restore"
  cat > "$deps/webview2-restore/webview2.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Microsoft.Web.WebView2" Version="[$webview2_version]" /></ItemGroup>
</Project>
EOF
  if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
       dotnet restore "$deps/webview2-restore/webview2.csproj" --packages "$deps/nuget" >"$deps/webview2-restore/log" 2>&1 ||
     [ ! -f "$webview2/include/WebView2.h" ]; then
    cat "$deps/webview2-restore/log" >&2
    echo "windows: Microsoft.Web.WebView2 $webview2_version could not be restored from NuGet" >&2
    exit 1
  fi
fi

# The header-only libraries come from the host's packages through a folder of their own, so
# that no Linux header reaches the cross compiler.
mkdir -p "$deps/include"
ln -sfn /usr/include/nlohmann "$deps/include/nlohmann"
ln -sfn /usr/include/fmt "$deps/include/fmt"

# The native side: the loopback HTTPS server that the Windows network suites talk to.
cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=OFF >/dev/null
cmake --build "$host" -j "$jobs" --target windows_test_server

# The Windows test build is an automation build of a launcher for a loopback catalogue, like the
# Linux one: its window suite serves that catalogue from the Linux side on this address and
# writes the trust anchor at this path when it runs, and gives the window a stand-in WebView2
# runtime through the automation-only way in. The runtime check's suite serves the stand-in
# installer of the WebView2 runtime beside the catalogue, on the installer's address.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Debug \
  -DLAUNCHER_AUTOMATION=ON -DLAUNCHER_API_BASE_URL=https://localhost:18454/v2 \
  -DLAUNCHER_WEBVIEW2_INSTALLER_URL=https://localhost:18454/webview2/MicrosoftEdgeWebview2Setup.exe \
  -DLAUNCHER_CA_FILE="Z:$build/catalogue-ca.pem" \
  -DLAUNCHER_WINDOWS_DEPS="$deps" -DLAUNCHER_WEBVIEW2_SDK="$webview2" -DLAUNCHER_WINDOWS_TEST_SERVER="$host/tests/support/windows_test_server" >/dev/null
cmake --build "$build" -j "$jobs"

# A Wine prefix of the build's own. wineserver and wineboot get their streams on /dev/null:
# otherwise CTest waits on the pipe that the long-lived wineserver inherits.
export WINEPREFIX=$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
xvfb=""
stop() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
}
# Stopped on every way out, an interrupt or a CI job's termination included, so that no
# wineserver outlives the run and holds its caller's streams open.
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A server of this prefix left from a run by hand would make -p fail (exit 2) without a word;
# so would a prefix folder that is not there yet (wineserver works in it; wineboot fills it).
stop
# Xvfb takes the first free display and writes its number once it accepts clients.
display_file=$build/xvfb-display
rm -f "$display_file"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 300); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$display_file" ]; then
  echo "windows: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' < "$display_file")"
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot -i </dev/null >/dev/null 2>&1
cd "$build" && ctest --output-on-failure -L windows "$@"
