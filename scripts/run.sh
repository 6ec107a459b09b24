#!/usr/bin/env bash
# Installs what is needed, builds, and runs the desktop application
# ("scripts/run.sh service" runs the policy service alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-$PWD/build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
app="$build_dir/desktop/dravimor-velmoran-app"
if [ "${1:-}" = "service" ] || [ ! -x "$app" ]; then
  exec "$build_dir/service/velmoran-service"
fi
exec "$app" "$@"
