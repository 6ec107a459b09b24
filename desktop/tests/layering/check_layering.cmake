# Checks the desktop sources' include edges against the layering rule:
#   base/                  includes base/ and the app's handle headers (and common/, platform/);
#   commands/<subsystem>/  includes its own folder, base/ and the app's handle headers;
#   commands/startup/      (the start-up orchestrator) and app/ may include any subsystem.
# The app's handle headers: app/app_handle.h, app/command_table.h, app/args.h, and the web-view
# interface they expose (webview/shell.h,
# webview/invocation.h). A call that must go "up" is a ports struct the composition root fills.
# Usage: cmake -DSRC=<desktop/src> -P check_layering.cmake
if(NOT SRC)
  message(FATAL_ERROR "check_layering: pass -DSRC=<desktop/src>")
endif()
set(handle_headers app/app_handle.h app/command_table.h app/args.h webview/shell.h
    webview/invocation.h)
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/base/*.h ${SRC}/base/*.cpp
     ${SRC}/commands/*.h ${SRC}/commands/*.cpp)
set(violations "")
set(checked 0)
foreach(file IN LISTS files)
  string(REGEX MATCH "^(base|commands/[^/]+)/" owner "${file}")
  set(owner "${CMAKE_MATCH_1}")
  if(owner STREQUAL "commands/startup")
    continue()
  endif()
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    math(EXPR checked "${checked} + 1")
    # Only the app's own folders are ruled; common/, platform/, desktop_ui/ are libraries below.
    if(NOT inc MATCHES "^(app|base|commands|webview)/")
      continue()
    endif()
    if(inc MATCHES "^base/")
      continue()
    endif()
    if(inc MATCHES "^${owner}/")
      continue()
    endif()
    list(FIND handle_headers "${inc}" handle)
    if(NOT handle EQUAL -1)
      continue()
    endif()
    list(APPEND violations "${file} includes ${inc}")
  endforeach()
endforeach()
list(LENGTH files nfiles)
if(violations)
  list(LENGTH violations n)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "layering: ${n} forbidden include edge(s) in ${nfiles} files:\n  ${text}")
endif()
message(STATUS "layering: ${nfiles} files, ${checked} includes, no forbidden edge")
