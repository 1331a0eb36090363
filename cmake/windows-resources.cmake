# The Windows programs' resources: a manifest, a version from LAUNCHER_VERSION and, for the
# launcher, its icon, compiled by windres from a .rc made from a template.
#
#   launcher_windows_resources(<target> TEMPLATE <rc.in> MANIFEST <file> NAME <name>
#                              DESCRIPTION <text> [ICON <file>])
function(launcher_windows_resources target)
  cmake_parse_arguments(R "" "TEMPLATE;MANIFEST;NAME;DESCRIPTION;ICON" "" ${ARGN})
  if(NOT LAUNCHER_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "LAUNCHER_VERSION must start with three numbers (MAJOR.MINOR.PATCH), not \"${LAUNCHER_VERSION}\"")
  endif()
  set(LAUNCHER_RC_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(LAUNCHER_RC_MANIFEST "${R_MANIFEST}")
  set(LAUNCHER_RC_ICON "${R_ICON}")
  set(LAUNCHER_RC_NAME "${R_NAME}")
  set(LAUNCHER_RC_DESCRIPTION "${R_DESCRIPTION}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc")
  configure_file("${R_TEMPLATE}" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
  # windres reads the manifest and the icon when it compiles the .rc: a change to either builds
  # the resources again.
  set(inputs "${R_MANIFEST}")
  if(R_ICON)
    list(APPEND inputs "${R_ICON}")
  endif()
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${inputs}")
endfunction()
