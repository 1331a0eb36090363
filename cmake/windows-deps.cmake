# The libraries of the Windows cross build, as the same target names the Linux build finds:
# fmt header-only and nlohmann-json from the include folder that scripts/windows.sh prepares,
# libzip (static, Windows crypto) and zlib built for mingw, libdeflate and libarchive (static).
if(NOT LAUNCHER_WINDOWS_DEPS)
  message(FATAL_ERROR "LAUNCHER_WINDOWS_DEPS must name the folder that scripts/windows.sh fills")
endif()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LAUNCHER_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LAUNCHER_WINDOWS_DEPS}/include")

find_library(LAUNCHER_ZLIB_LIBRARY NAMES libz.a z REQUIRED)
find_library(LAUNCHER_LIBZIP_LIBRARY NAMES libzip.a zip REQUIRED)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LAUNCHER_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
  INTERFACE_LINK_LIBRARIES "${LAUNCHER_LIBZIP_LIBRARY};${LAUNCHER_ZLIB_LIBRARY};bcrypt;advapi32")

find_library(LAUNCHER_LIBDEFLATE_LIBRARY NAMES libdeflate.a deflate REQUIRED)
add_library(PkgConfig::LIBDEFLATE INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBDEFLATE PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LAUNCHER_WINDOWS_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "${LAUNCHER_LIBDEFLATE_LIBRARY}")

find_library(LAUNCHER_LIBARCHIVE_LIBRARY NAMES libarchive.a archive REQUIRED)
add_library(PkgConfig::LIBARCHIVE INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LAUNCHER_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "${LAUNCHER_LIBARCHIVE_LIBRARY};${LAUNCHER_ZLIB_LIBRARY}")

# Microsoft's WebView2 SDK (NuGet's Microsoft.Web.WebView2, which scripts/windows.sh restores):
# its header, with the one header name that mingw-w64 spells differently, and the loader DLL
# that the launcher carries inside itself.
set(LAUNCHER_WEBVIEW2_SDK "" CACHE PATH "The build/native folder of the Microsoft.Web.WebView2 package")
if(NOT EXISTS "${LAUNCHER_WEBVIEW2_SDK}/include/WebView2.h")
  message(FATAL_ERROR "LAUNCHER_WEBVIEW2_SDK must name the build/native folder of Microsoft.Web.WebView2 "
                      "(scripts/windows.sh restores it)")
endif()
add_library(webview2::sdk INTERFACE IMPORTED)
set_target_properties(webview2::sdk PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/cmake/webview2-include;${LAUNCHER_WEBVIEW2_SDK}/include"
  INTERFACE_LINK_LIBRARIES "ole32")
set(LAUNCHER_WEBVIEW2_LOADER "${LAUNCHER_WEBVIEW2_SDK}/x64/WebView2Loader.dll")

# Paths, command lines and messages are UTF-8 throughout; the Windows seam converts them.
# localtime_r and gmtime_r, as on Linux.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 _POSIX_THREAD_SAFE_FUNCTIONS)
