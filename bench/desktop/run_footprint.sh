#!/usr/bin/env bash
# The desktop application's memory and CPU footprint (see footprint.mjs), under a virtual X
# display of its own. Needs a build (QM_BUILD_DIR, default build/) with x11_probe, xvfb-run
# and the e2e and stand-in npm packages (scripts/install-deps.sh). Prints a table.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
command -v xvfb-run >/dev/null || { echo "xvfb-run not found" >&2; exit 1; }
# What a user's session has: the app decides how its pages draw.
unset WEBKIT_DISABLE_COMPOSITING_MODE
# A session bus as a desktop has one: the tray menu is opened through it.
runner=()
command -v dbus-run-session >/dev/null && runner=(dbus-run-session --)
exec xvfb-run -a -s "-screen 0 1280x800x24" "${runner[@]}" node "$here/footprint.mjs" "$@"
