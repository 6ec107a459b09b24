#!/usr/bin/env bash
# Smoke test of the gtk backend under Xvfb: the bridge probe, then the real application's main
# window (its page rendered), close-to-hide and activation by a second instance; any GLib
# warning or critical of ours fails it. Exit 77 (skipped) without Xvfb.
set -u
probe=$1 x11=$2 app=$3 out=$4

if [ "${1:-}" != "--inner" ]; then
  command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not found: skipped"; exit 77; }
  mkdir -p "$out"
  runner=()
  command -v dbus-run-session >/dev/null 2>&1 && runner=(dbus-run-session --)
  exec xvfb-run -a -s "-screen 0 1280x800x24" "${runner[@]}" "$0" --inner "$@"
fi
shift
probe=$1 x11=$2 app=$3 out=$4
fail() { echo "FAIL: $*" >&2; [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null; exit 1; }
# Xvfb has no GL: with compositing on, web views paint nothing into screenshots.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# GLib's own report lines, e.g. "(app:12): GLib-GObject-WARNING **: ...: signal ... is invalid".
glib_complaints() { grep -E '^\([^)]*\): [A-Za-z0-9_-]+-(CRITICAL|WARNING) \*\*' "$1"; }

# Everything the probe and the app write (WebKit's caches, the probe's data folder) goes into
# a home of this run, removed at the end: never the real home, never a leftover in /tmp.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/tmp"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
  XDG_CACHE_HOME=$home/cache TMPDIR=$home/tmp

"$probe" "$out/bridge-probe.png" 2>"$out/probe-stderr.txt" || fail "bridge probe exited with $?"
! glib_complaints "$out/probe-stderr.txt" || fail "GLib complained in the bridge probe"
echo "bridge probe passed; screenshot $out/bridge-probe.png"
# The start-up task would clear and take the real service and gateway ports.
export QUENMARLE_E2E=1 QUENMARLE_E2E_SKIP_STARTUP_TASK=1
# Quitting clears our user's listeners on the gateway's ports: a free one keeps the user's own
# gateway and other tests' listeners on the default ports alive.
QUENMARLE_GATEWAY_PORT=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1",
  () => { console.log(s.address().port); s.close(); });') || fail "no free port"
export QUENMARLE_GATEWAY_PORT
unset QUENMARLE_BACKEND
"$app" --backend=gtk >"$out/app-stdout.txt" 2>"$out/app-stderr.txt" &
app_pid=$!
"$x11" wait-mapped Quenmarle 1 || fail "main window never appeared"
# index.html itself is an empty root: anything on screen was drawn by the page's modules.
"$x11" painted Quenmarle || fail "the main page rendered nothing (its modules did not run)"
"$x11" screenshot "$out/main-window.png" || fail "screenshot"
echo "main window shown; screenshot $out/main-window.png"

"$x11" close Quenmarle || fail "close request"
"$x11" wait-mapped Quenmarle 0 || fail "closing did not hide the main window"
kill -0 "$app_pid" 2>/dev/null || fail "closing the window ended the application"
[ -e "$XDG_DATA_HOME/dravimor-velmoran/background_notice_shown" ] || fail "no background notice marker"

"$app" --backend=gtk >/dev/null 2>&1
rc=$?
[ "$rc" = 0 ] || fail "second instance exited with $rc"
"$x11" wait-mapped Quenmarle 1 || fail "second instance did not bring the main window back"
echo "second instance exited 0 and the main window is shown again"

kill "$app_pid"
wait "$app_pid" 2>/dev/null
logs=$XDG_DATA_HOME/DravimorVelmoran/logs
grep -q "webview setup complete" "$logs"/app* || fail "setup hook did not complete"
! glib_complaints "$out/app-stderr.txt" || fail "GLib complained in the application"
exit 0
