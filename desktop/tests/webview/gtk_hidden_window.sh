#!/usr/bin/env bash
# The GTK backend under Xvfb: the main window hidden to the tray gives its page, the window
# process and its web engine back (the first close too, the one that leaves the notice about
# the tray), keeping one window process with no page and no web engine for the next show, and
# shown again (by a second start) has its page drawn anew in that process, the notice on it.
# A window process that ends by itself is started again and the page comes back on the screen
# the user was on. The tray menu opened while hidden starts the page ahead of the show. Exit 77
# (skipped) without Xvfb.
set -u
x11=$1 app=$2

if [ "${3:-}" != "--inner" ]; then
  command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not found: skipped"; exit 77; }
  runner=()
  command -v dbus-run-session >/dev/null 2>&1 && runner=(dbus-run-session --)
  exec xvfb-run -a -s "-screen 0 1280x800x24" "${runner[@]}" "$0" "$x11" "$app" --inner
fi
fail() { echo "FAIL: $*" >&2; [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null; exit 1; }
export WEBKIT_DISABLE_COMPOSITING_MODE=1 QUENMARLE_E2E=1 QUENMARLE_E2E_SKIP_STARTUP_TASK=1
unset QUENMARLE_BACKEND
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/tmp"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
  XDG_CACHE_HOME=$home/cache TMPDIR=$home/tmp
QUENMARLE_GATEWAY_PORT=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1",
  () => { console.log(s.address().port); s.close(); });') || fail "no free port"
export QUENMARLE_GATEWAY_PORT
# Set up earlier (the service is not started: its banner stands in for the screens, the sidebar
# is there all the same).
repo=$(cd "$(dirname "$0")/../../.." && pwd)
node --input-type=module -e "
  import { writeFinishedSetup } from '$repo/e2e/lib/app.mjs';
  writeFinishedSetup(process.env.XDG_DATA_HOME);
" || fail "cannot write a finished setup"

# The app's pages and their web engine run in a window process of the app's.
descendants() {
  local p
  for p in $(pgrep -P "$1"); do
    echo "$p"
    descendants "$p"
  done
}
count() {
  local n=0 p
  for p in $(descendants "$app_pid"); do
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in
      $1) n=$((n + 1)) ;;
    esac
  done
  echo "$n"
}
web_processes() { count 'WebKit*'; }
window_processes() { count dravimor-velmor; }
# Bounded waits for a state the app reaches by itself (never a measure of speed).
until_count() {
  for _ in $(seq 150); do
    [ "$(web_processes)" "$1" 0 ] && return 0
    sleep 0.1
  done
  return 1
}
# The page and its web engine given back; the process that drew it gone, one with no page
# waiting for the next show.
until_given_back() {
  for _ in $(seq 150); do
    [ "$(web_processes)" -eq 0 ] && [ "$(window_processes)" -eq 1 ] && return 0
    sleep 0.1
  done
  return 1
}
# The sidebar's screen list at the window's default size (the status line below it excluded),
# its items 39 px apart from Chat's; what it shows is compared, never read.
sidebar() { "$x11" region Quenmarle 8 50 200 500; }
item_y() { echo $((116 + 39 * $1)); }
until_sidebar() {
  local now
  for _ in $(seq 150); do
    now=$(sidebar) && [ "$now" "$1" "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# Nothing is drawn hovered with the pointer on the title bar.
click() { "$x11" click Quenmarle "$1" "$2" && "$x11" point Quenmarle 700 20; }

"$app" --backend=gtk >"$home/app-stdout.txt" 2>"$home/app-stderr.txt" &
app_pid=$!
"$x11" wait-mapped Quenmarle 1 || fail "main window never appeared"
"$x11" painted Quenmarle || fail "the main page rendered nothing"
until_count -gt || fail "no web process for the shown window"
"$x11" point Quenmarle 700 20
until_sidebar != "" || fail "the sidebar was never drawn"
sleep 1
on_chat=$(sidebar) || fail "cannot read the sidebar"

# The first close leaves the notice about the tray to the page, which goes all the same.
"$x11" close Quenmarle || fail "close request"
"$x11" wait-mapped Quenmarle 0 || fail "closing did not hide the main window"
[ -e "$XDG_DATA_HOME/dravimor-velmoran/background_notice_shown" ] || fail "the first close left no notice"
until_given_back || fail "the hidden window kept its page or web engine after the first close"
ahead=$(pgrep -P "$app_pid" -x dravimor-velmor)
kill -0 "$app_pid" 2>/dev/null || fail "hiding the window ended the application"

"$app" --backend=gtk >/dev/null 2>&1 || fail "second instance failed"
"$x11" wait-mapped Quenmarle 1 || fail "the main window did not come back"
"$x11" painted Quenmarle || fail "the page was not drawn again"
until_count -gt || fail "no web process for the window shown again"
[ "$(pgrep -P "$app_pid" -x dravimor-velmor)" = "$ahead" ] ||
  fail "the page shown again was not made in the process started ahead"
# The notice's dialog dims the whole window until "Got it".
until_sidebar != "$on_chat" || fail "the page made again does not show the notice"
# Its button, in the middle of the window.
click 540 416 || fail "click"
until_sidebar = "$on_chat" || fail "the notice did not go with its button"
echo "first close: page given back; shown: the notice drawn on the page made again"

# A window process that ends by itself (a crash) is started again for the shown window, and
# its page comes back on the screen the user was on.
click 100 "$(item_y 2)" || fail "click"
until_sidebar != "$on_chat" || fail "Presets was not opened"
sleep 1
on_presets=$(sidebar)
window_process() {
  local p
  for p in $(pgrep -P "$app_pid"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = dravimor-velmor ] && echo "$p"
  done
}
first=$(window_process)
[ -n "$first" ] || fail "no window process for the shown window"
kill -KILL "$first"
again=""
for _ in $(seq 150); do
  again=$(window_process)
  [ -n "$again" ] && [ "$again" != "$first" ] && break
  sleep 0.1
done
[ -n "$again" ] && [ "$again" != "$first" ] || fail "the window process was not started again"
"$x11" painted Quenmarle || fail "the page was not drawn after the window process ended"
until_count -gt || fail "no web process after the window process was started again"
until_sidebar = "$on_presets" || fail "the page came back on another screen than Presets"
echo "window process ended: started again, the page back on Presets"

# The process started ahead ends by itself while the window is hidden: none is started again
# in its place, and the next show starts one.
"$x11" close Quenmarle || fail "close request"
"$x11" wait-mapped Quenmarle 0 || fail "closing did not hide the main window"
until_given_back || fail "the hidden window kept its page or web engine ($(web_processes) web, $(window_processes) window processes)"
kill -KILL "$(pgrep -P "$app_pid" -x dravimor-velmor)"
sleep 2
[ "$(window_processes)" -eq 0 ] || fail "a window process was started again with no page to draw"
"$app" --backend=gtk >/dev/null 2>&1 || fail "second instance failed"
"$x11" painted Quenmarle || fail "the page was not drawn after the process started ahead ended"
until_count -gt || fail "no web process for the window shown again"
echo "process started ahead ended: none in its place, the next show started one"

# The tray menu opened while the window is hidden starts its page ahead of a show (the menu
# asked through the session bus, as a tray host does); the show that follows uses that page.
open_tray_menu() {
  local bus=(--dest=org.freedesktop.DBus /org/freedesktop/DBus) name owner
  for name in $(dbus-send --session --print-reply "${bus[@]}" org.freedesktop.DBus.ListNames |
    grep -o '":[^"]*"' | tr -d '"'); do
    owner=$(dbus-send --session --print-reply "${bus[@]}" \
      org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" 2>/dev/null |
      grep -o 'uint32 [0-9]*' | cut -d' ' -f2)
    [ "$owner" = "$app_pid" ] || continue
    dbus-send --session --print-reply --reply-timeout=2000 "--dest=$name" \
      /org/ayatana/NotificationItem/quenmarle/Menu com.canonical.dbusmenu.AboutToShow int32:0 \
      >/dev/null 2>&1 && return 0
  done
  return 1
}
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-send >/dev/null 2>&1; then
  "$x11" close Quenmarle || fail "close request"
  "$x11" wait-mapped Quenmarle 0 || fail "closing did not hide the main window"
  until_given_back || fail "the hidden window kept its page or web engine"
  open_tray_menu || fail "the tray menu could not be opened"
  until_count -gt || fail "opening the tray menu started no page"
  touched=$(pgrep -P "$(pgrep -P "$app_pid" -x dravimor-velmor)" -x WebKitWebProces)
  "$x11" wait-mapped Quenmarle 0 || fail "opening the tray menu showed the window"
  "$app" --backend=gtk >/dev/null 2>&1 || fail "second instance failed"
  "$x11" painted Quenmarle || fail "the page started from the tray menu was not drawn"
  [ "$(pgrep -P "$(pgrep -P "$app_pid" -x dravimor-velmor)" -x WebKitWebProces)" = "$touched" ] ||
    fail "the show made another page than the one the tray menu started"
  echo "tray menu opened: the page started ahead of the show, the show used it"
else
  echo "no session bus: the tray menu's start of the page not checked"
fi

kill "$app_pid"
wait "$app_pid" 2>/dev/null
exit 0
