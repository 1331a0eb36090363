# Cross build for Windows x86-64 with mingw-w64 (the posix thread model, which has std::thread
# and std::mutex), run under Wine. scripts/windows.sh configures with this file and points
# LAUNCHER_WINDOWS_DEPS at the folder where it built libzip, libdeflate and GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

set(LAUNCHER_WINDOWS_DEPS "" CACHE PATH "Prefix of the libraries built for Windows (libzip, libdeflate, GoogleTest)")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${LAUNCHER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their runtime with them, so Wine needs no mingw DLLs on its path. libstdc++
# defines std::type_info::operator== in two objects of its static archive; the linker is told
# to keep the first.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
