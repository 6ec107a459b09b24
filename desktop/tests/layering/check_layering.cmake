# Checks the desktop sources' include edges against the layering rule:
#   base/                  includes base/ and the app's handle headers (and common/, platform/);
#   commands/<subsystem>/  includes its own folder, base/ and the app's handle headers;
#   commands/startup/      (the start-up orchestrator) also the headers listed below;
#   webview/               the shell's interface: its own top-level headers and the save grants;
#   webview/gtk/, webview/browser/
#                          the backends: their own folder and the interface, never each other;
#                          the desktop one also the window protocol;
#   window_process/        its own folder only (a program of its own, beside the app);
#   app/                   the composition root: anything.
# The app's handle headers: app/app_handle.h, app/command_table.h, app/args.h, and the web-view
# interface they expose (webview/shell.h,
# webview/invocation.h). A call that must go "up" is a ports struct the composition root fills.
# Usage: cmake -DSRC=<desktop/src> -P check_layering.cmake
if(NOT SRC)
  message(FATAL_ERROR "check_layering: pass -DSRC=<desktop/src>")
endif()
set(handle_headers app/app_handle.h app/command_table.h app/args.h webview/shell.h
    webview/invocation.h)
# What start-up orchestrates: the subsystems it starts, watches and heals, and the hooks it
# hands the shell.
set(startup_includes
    app/webview_hooks.h
    commands/desktop_integration/autostart.h
    commands/gateway/gateway_lifecycle.h
    commands/gateway/watchdog.h
    commands/memory/bootstrap_files.h
    commands/memory/memory_export.h
    commands/memory/memory_inbox.h
    commands/providers/models_catalog.h
    commands/security/policy_rules.h
    commands/setup/setup_status.h
    commands/setup/update_files.h
    commands/setup/updates.h
    commands/setup/version_check.h)
# What the shell's call router grants: a path chosen in a save dialog.
set(webview_includes base/dialog_grants.h)
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/base/*.h ${SRC}/base/*.cpp
     ${SRC}/commands/*.h ${SRC}/commands/*.cpp ${SRC}/webview/*.h ${SRC}/webview/*.cpp
     ${SRC}/window_process/*.h ${SRC}/window_process/*.cpp)
set(violations "")
set(checked 0)
foreach(file IN LISTS files)
  string(REGEX MATCH "^(base|commands/[^/]+|webview/gtk|webview/browser|webview|window_process)/"
               owner "${file}")
  set(owner "${CMAKE_MATCH_1}")
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    math(EXPR checked "${checked} + 1")
    # Only the app's own folders are ruled; common/, platform/, desktop_ui/ are libraries below.
    if(NOT inc MATCHES "^(app|base|commands|webview|window_process)/")
      continue()
    endif()
    if(owner STREQUAL "window_process")
      if(NOT inc MATCHES "^window_process/")
        list(APPEND violations "${file} includes ${inc}")
      endif()
      continue()
    endif()
    if(owner MATCHES "^webview")
      set(allowed FALSE)
      if(inc MATCHES "^webview/[^/]+$")
        set(allowed TRUE)
      elseif(NOT owner STREQUAL "webview" AND inc MATCHES "^${owner}/")
        set(allowed TRUE)
      elseif(owner STREQUAL "webview/gtk" AND inc MATCHES "^window_process/")
        set(allowed TRUE)
      elseif(owner STREQUAL "webview")
        list(FIND webview_includes "${inc}" listed)
        if(NOT listed EQUAL -1)
          set(allowed TRUE)
        endif()
      endif()
      if(NOT allowed)
        list(APPEND violations "${file} includes ${inc}")
      endif()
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
    if(owner STREQUAL "commands/startup")
      list(FIND startup_includes "${inc}" listed)
      if(NOT listed EQUAL -1)
        continue()
      endif()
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
