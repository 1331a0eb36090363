# Builds the page when it is out of date, then writes the assembly that pulls the embedded
# files into the executable (.incbin) and the C++ table that names them. Run at every build by
# the launcher_shell_embed target: it rewrites its outputs only when the set of files or any
# file's content changed, so an unchanged page costs no rebuild, and a new page build (new
# hashed asset names) is picked up without a fresh configure.
#
# Inputs (-D): DIST_DIR, COPY_DIR, BRIDGE_DIR, UPDATER, OUT_ASM, OUT_CPP; PAGE_SOURCE and NPM
# when this build makes the page itself (DIST_DIR is then PAGE_SOURCE/dist); LOADER, the
# WebView2 loader DLL that the Windows launcher carries; OBJECT_FORMAT "coff" for Windows
# objects (ELF by default).

cmake_minimum_required(VERSION 3.25)

set(entries "")   # embedded paths
set(sources "")   # matching files on disk

function(run_npm)
  execute_process(COMMAND "${NPM}" ${ARGN} WORKING_DIRECTORY "${PAGE_SOURCE}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " words)
    message(FATAL_ERROR "launcher: \"npm ${words}\" in ${PAGE_SOURCE} failed (${status})")
  endif()
endfunction()

# One text that changes whenever a file of the page's sources is added, removed or edited.
# node_modules and the output folder are not sources; walking node_modules would also cost
# seconds at every build.
function(page_sources_digest out)
  file(GLOB tops LIST_DIRECTORIES TRUE RELATIVE "${PAGE_SOURCE}" "${PAGE_SOURCE}/*")
  list(REMOVE_ITEM tops node_modules dist cmake.lock)
  set(files "")
  foreach(top IN LISTS tops)
    if(IS_DIRECTORY "${PAGE_SOURCE}/${top}")
      file(GLOB_RECURSE below LIST_DIRECTORIES FALSE RELATIVE "${PAGE_SOURCE}" "${PAGE_SOURCE}/${top}/*")
      list(APPEND files ${below})
    else()
      list(APPEND files "${top}")
    endif()
  endforeach()
  list(SORT files)
  set(listing "")
  foreach(rel IN LISTS files)
    file(SHA256 "${PAGE_SOURCE}/${rel}" hash)
    string(APPEND listing "${hash} ${rel}\n")
  endforeach()
  string(SHA256 digest "${listing}")
  set(${out} "${digest}" PARENT_SCOPE)
endfunction()

# Several build folders may share one source tree, and so frontend/dist: one build at a time
# installs, builds and copies the page, and each copies what it embeds into its own folder, so
# that a later page build for another folder cannot change files under its assembler.
if(DEFINED PAGE_SOURCE)
  file(LOCK "${PAGE_SOURCE}" DIRECTORY GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "launcher: could not lock ${PAGE_SOURCE} for the page build: ${locked}")
  endif()

  # npm writes node_modules/.package-lock.json at every install; older than the lock file
  # means the packages installed are not the ones the lock file names.
  set(installed "${PAGE_SOURCE}/node_modules/.package-lock.json")
  if(NOT EXISTS "${installed}" OR "${PAGE_SOURCE}/package-lock.json" IS_NEWER_THAN "${installed}")
    message(STATUS "launcher: installing the page's packages (npm ci)")
    run_npm(ci --no-audit --no-fund --loglevel=error)
  endif()

  # The digest of the sources that the page in dist was built from sits beside the packages,
  # which a reinstall removes: new packages build the page again as well.
  set(stamp "${PAGE_SOURCE}/node_modules/.launcher-page-sources")
  page_sources_digest(digest)
  set(built "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" built)
  endif()
  if(NOT EXISTS "${DIST_DIR}/index.html" OR NOT built STREQUAL digest)
    message(STATUS "launcher: building the page (npm run build)")
    file(REMOVE "${stamp}")
    run_npm(run build --silent)
    file(WRITE "${stamp}" "${digest}")
  endif()
endif()

# The page: always a real one. A launcher without its page would open an empty window, so a
# missing page stops the build instead of being replaced by anything.
if(NOT EXISTS "${DIST_DIR}/index.html")
  message(FATAL_ERROR "launcher: ${DIST_DIR} holds no index.html, so there is no page to embed. "
                      "Build the page there, or leave LAUNCHER_FRONTEND_DIST at its default "
                      "(frontend/dist) to have this build make it.")
endif()
set(page_dir "${DIST_DIR}")
file(GLOB_RECURSE page_files RELATIVE "${page_dir}" LIST_DIRECTORIES FALSE "${page_dir}/*")
list(SORT page_files)

# The shell's own files take their places even if the page build had files there.
set(shell_paths "bridge/launcher-bridge.js" "bridge/launcher-events.js" "updater/bin/updater.exe"
                "webview2/WebView2Loader.dll")
set(copied "")
foreach(rel IN LISTS page_files)
  if(NOT rel IN_LIST shell_paths)
    get_filename_component(parent "${COPY_DIR}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(COPY_FILE "${page_dir}/${rel}" "${COPY_DIR}/${rel}" ONLY_IF_DIFFERENT)
    list(APPEND entries "${rel}")
    list(APPEND sources "${COPY_DIR}/${rel}")
    list(APPEND copied "${COPY_DIR}/${rel}")
  endif()
endforeach()
# Files of an earlier page build that this one no longer has.
file(GLOB_RECURSE stale LIST_DIRECTORIES FALSE "${COPY_DIR}/*")
foreach(old IN LISTS stale)
  if(NOT old IN_LIST copied)
    file(REMOVE "${old}")
  endif()
endforeach()
if(DEFINED PAGE_SOURCE)
  file(LOCK "${PAGE_SOURCE}" DIRECTORY RELEASE)
endif()
list(APPEND entries "bridge/launcher-bridge.js" "bridge/launcher-events.js" "updater/bin/updater.exe")
list(APPEND sources "${BRIDGE_DIR}/launcher-bridge.js" "${BRIDGE_DIR}/launcher-events.js" "${UPDATER}")
if(DEFINED LOADER AND NOT LOADER STREQUAL "")
  list(APPEND entries "webview2/WebView2Loader.dll")
  list(APPEND sources "${LOADER}")
endif()

# Sort by embedded path so that the table can be searched by halves.
set(pairs "")
list(LENGTH entries count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET entries ${i} rel)
  list(GET sources ${i} src)
  list(APPEND pairs "${rel}|${src}")
endforeach()
list(SORT pairs)

set(asm "/* Generated by embed.cmake: the launcher's embedded files. */\n")
if(OBJECT_FORMAT STREQUAL "coff")
  # A read-only data section of COFF; the "$" suffix groups it after .rdata.
  string(APPEND asm "    .section .rdata$launcher_embedded,\"dr\"\n")
else()
  string(APPEND asm "    .section .rodata.launcher_embedded,\"a\",@progbits\n")
endif()
set(decls "")
set(rows "")
set(index 0)
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} rel)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${pair}" ${start} -1 src)
  if(NOT EXISTS "${src}")
    message(FATAL_ERROR "launcher: embedded file ${src} does not exist")
  endif()
  file(SHA256 "${src}" hash)
  string(REPLACE "\\" "\\\\" asm_src "${src}")
  string(REPLACE "\"" "\\\"" asm_src "${asm_src}")
  string(REPLACE "\\" "\\\\" cpp_rel "${rel}")
  string(REPLACE "\"" "\\\"" cpp_rel "${cpp_rel}")
  # The hash makes a changed file change this text, so the assembler runs again.
  string(APPEND asm "/* ${rel} sha256 ${hash} */\n")
  string(APPEND asm "    .balign 16\n    .global launcher_embedded_${index}\nlauncher_embedded_${index}:\n")
  string(APPEND asm "    .incbin \"${asm_src}\"\n")
  string(APPEND asm "    .global launcher_embedded_${index}_end\nlauncher_embedded_${index}_end:\n")
  string(APPEND decls "extern const char launcher_embedded_${index}[];\nextern const char launcher_embedded_${index}_end[];\n")
  string(APPEND rows "        {\"${cpp_rel}\", std::string_view(launcher_embedded_${index}, "
                     "static_cast<std::size_t>(launcher_embedded_${index}_end - launcher_embedded_${index}))},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(NOT OBJECT_FORMAT STREQUAL "coff")
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
endif()

set(cpp "// Generated by embed.cmake: the table of the launcher's embedded files.\n")
string(APPEND cpp "#include <cstddef>\n#include <span>\n#include <string_view>\n\n#include \"shell/embedded_files.h\"\n\n")
string(APPEND cpp "extern \"C\" {\n${decls}}\n\n")
string(APPEND cpp "namespace launcher::shell::generated {\n\n")
string(APPEND cpp "std::span<const EmbeddedFile> Files() {\n    static const EmbeddedFile files[] = {\n${rows}    };\n    return files;\n}\n\n")
string(APPEND cpp "}  // namespace launcher::shell::generated\n")

# Write only on change, so that an unchanged tree rebuilds nothing.
foreach(kind asm cpp)
  if(kind STREQUAL "asm")
    set(out "${OUT_ASM}")
  else()
    set(out "${OUT_CPP}")
  endif()
  set(old "")
  if(EXISTS "${out}")
    file(READ "${out}" old)
  endif()
  if(NOT old STREQUAL "${${kind}}")
    file(WRITE "${out}" "${${kind}}")
  endif()
endforeach()
