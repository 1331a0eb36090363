# Checks that the automation build's way in for a stand-in WebView2 runtime (the environment
# variable LAUNCHER_WEBVIEW2_LOADER_DLL that names a loader DLL) is compiled into the automation
# build's window only: the shipped configuration's object of the window does not name the
# variable, while the automation build's does (so that the check sees the name where it is).
#
#   cmake -DSHIPPED=<objects> -DAUTOMATION=<objects> -P check_hooks.cmake
cmake_minimum_required(VERSION 3.25)

set(name LAUNCHER_WEBVIEW2_LOADER_DLL)

# Whether any of the files holds the name among its printable strings.
function(names_variable result)
  set(found FALSE)
  foreach(object IN LISTS ARGN)
    if(NOT EXISTS "${object}")
      message(FATAL_ERROR "hooks: ${object} is not there")
    endif()
    file(STRINGS "${object}" hits REGEX "${name}")
    if(NOT hits STREQUAL "")
      set(found TRUE)
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

names_variable(automation ${AUTOMATION})
if(NOT automation)
  message(FATAL_ERROR "hooks: the automation build's window (${AUTOMATION}) does not name ${name}")
endif()
names_variable(shipped ${SHIPPED})
if(shipped)
  message(FATAL_ERROR "hooks: the shipped configuration's window (${SHIPPED}) names ${name}")
endif()
message(STATUS "hooks: only the automation build's window names ${name}")
