#!/usr/bin/env bash
# The GTK backend under Xvfb and the processes around it: where no desktop session provides a
# D-Bus session bus, what the app starts for its accessibility bridge (a bus, the accessibility
# bus launcher, its bus and registry) ends when the app quits; where the session provides the
# bus, the app starts none and leaves the session's running; the bus of its own ends with the app
# also when the app is killed. Exit 77 (skipped) without Xvfb or dbus-daemon.
set -u
x11=$1 app=$2

if [ "${3:-}" != "--inner" ]; then
  command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not found: skipped"; exit 77; }
  command -v dbus-daemon >/dev/null 2>&1 || { echo "dbus-daemon not found: skipped"; exit 77; }
  unset DBUS_SESSION_BUS_ADDRESS
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$x11" "$app" --inner
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
export WEBKIT_DISABLE_COMPOSITING_MODE=1 QUENMARLE_E2E=1 QUENMARLE_E2E_SKIP_STARTUP_TASK=1
unset QUENMARLE_BACKEND

# Processes started with this home ("pid pgid comm"); this script has another.
with_home() {
  local f pid
  grep -l -s -z -x -F "HOME=$1" /proc/[0-9]*/environ | while read -r f; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    echo "$pid $(ps -o pgid= -p "$pid" | tr -d ' ') $(cat "/proc/$pid/comm" 2>/dev/null)"
  done
}

# One run of the app in a home of its own: shown, quit with SIGTERM (as a session ending or
# the tray's Quit does: the same exit path), or killed. $1: "none" or "session" (a bus of the
# session's), or "killed" (no bus, the app killed with SIGKILL: nothing of it runs its end).
run_case() {
  local home session_pid="" app_pid gateway_port
  home=$(mktemp -d)
  mkdir -p "$home/tmp" "$home/runtime"
  chmod 700 "$home/runtime"
  if [ "$1" = session ]; then
    local addr_file=$home/bus-address
    # A group of its own: what it starts for the session stays in that group.
    HOME=$home setsid dbus-daemon --session --nofork --print-address=3 3>"$addr_file" &
    session_pid=$!
    for _ in $(seq 50); do [ -s "$addr_file" ] && break; sleep 0.1; done
    [ -s "$addr_file" ] || fail "the session's bus did not start"
    export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$addr_file")
  else
    unset DBUS_SESSION_BUS_ADDRESS
  fi
  gateway_port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1",
    () => { console.log(s.address().port); s.close(); });') || fail "no free port"
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    XDG_RUNTIME_DIR=$home/runtime TMPDIR=$home/tmp QUENMARLE_GATEWAY_PORT=$gateway_port \
    "$app" --backend=gtk >/dev/null 2>"$home/app-stderr.txt" &
  app_pid=$!
  "$x11" wait-mapped Quenmarle 1 || fail "$1: main window never appeared"
  "$x11" painted Quenmarle || fail "$1: the main page rendered nothing"
  if [ "$1" != session ]; then
    with_home "$home" | grep -q dbus-daemon || fail "$1: the app runs without a bus of its own"
  fi
  if [ "$1" = killed ]; then
    kill -KILL "$app_pid"
  else
    kill -TERM "$app_pid"
  fi
  wait "$app_pid"
  # What the app started goes with it. WebKit's own processes notice their parent's end a
  # moment later: a bounded wait for that, which a process that stays never passes.
  local left
  for _ in $(seq 100); do
    left=$(with_home "$home")
    [ "$1" = session ] && left=$(echo "$left" | awk -v g="$session_pid" 'NF && $2 != g')
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ "$1" = session ]; then
    kill -0 "$session_pid" 2>/dev/null || fail "session: the session's bus was ended by the app"
    kill "$session_pid"
    wait "$session_pid" 2>/dev/null
    unset DBUS_SESSION_BUS_ADDRESS
  fi
  if [ -n "$left" ]; then
    echo "$left" | awk '{ print $1 }' | xargs -r kill -KILL 2>/dev/null
    fail "$1: still running after the app quit: $left"
  fi
  rm -rf "$home"
  echo "$1: passed"
}

run_case none
run_case session
run_case killed
exit 0
