# Checks that each Windows program imports only DLLs that every Windows installation has: the
# mingw runtime, libstdc++ and winpthreads are linked in, and the WebView2 loader is carried
# inside launcher.exe and loaded at run time, so none of them may appear in an import table.
#
#   cmake -DOBJDUMP=<objdump> -DPROGRAMS=<a.exe;b.exe> -P check_imports.cmake
cmake_minimum_required(VERSION 3.25)

set(system_dlls
  advapi32.dll bcrypt.dll comctl32.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll ole32.dll
  oleaut32.dll shell32.dll shlwapi.dll user32.dll winhttp.dll ws2_32.dll)

set(failures "")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND "${OBJDUMP}" -p "${program}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "imports: ${OBJDUMP} -p ${program} failed (${status})")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  if(lines STREQUAL "")
    message(FATAL_ERROR "imports: ${program} has no import table that objdump shows")
  endif()
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" lower)
    list(APPEND names "${name}")
    # The C runtime's API sets (api-ms-win-crt-*.dll) are part of the system since Windows 10.
    if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
      list(APPEND failures "${program} imports ${name}")
    endif()
  endforeach()
  list(JOIN names ", " joined)
  message(STATUS "${program}: ${joined}")
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "imports: DLLs that are not the system's:\n${text}")
endif()
