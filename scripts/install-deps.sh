#!/usr/bin/env bash
# Installs every Debian and npm package the build, the programs and the tests need.
# Idempotent: a second run installs nothing new.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libzip-dev libbrotli-dev libicu-dev libre2-dev libssl-dev
  libsodium-dev
  librust-blake3-dev b3sum
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev libfuzzer-14-dev llvm-14
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus-x11 chromium fonts-noto-color-emoji wrk
  # GTK warns at start without the accessibility bus, and the GTK smoke test fails on warnings;
  # it is only a recommendation of GTK, so --no-install-recommends would leave it out.
  at-spi2-core
  bubblewrap libseccomp-dev
  # A private session bus the sandbox test reaches from outside only (systemd-run, in the large
  # systemd package, is used where present).
  dbus-daemon dbus-bin
  # Tests run these as the agent would (its shell tools), and pack fixtures with them.
  zip unzip curl
  # What the agent's tools need that must keep working in the sandbox: the headless browser
  # engine, a git server over https (its certificate made with openssl).
  chromium-headless-shell openssl
)

SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
APT_UPDATED=""
apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ -n "$APT_UPDATED" ] || { $SUDO apt-get update -q; APT_UPDATED=1; }
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
}
apt_install "${APT_PACKAGES[@]}"

# The stand-in and Playwright need Node.js 20 or later; Debian 12 ships 18. Without one, Debian's
# npm (and its Node.js 18) is installed first, then the npm registry's node@20 package, which
# puts a Node.js 20 binary in npm's global prefix (/usr/local/bin, ahead of /usr/bin on PATH).
NODE_MIN=20
node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
if ! command -v npm >/dev/null || [ "$(node_major)" -lt "$NODE_MIN" ]; then
  command -v npm >/dev/null || { echo "install-deps: installing Debian's npm to fetch Node.js $NODE_MIN"; apt_install npm; }
  if [ "$(node_major)" -lt "$NODE_MIN" ]; then
    echo "install-deps: Node.js $(node --version 2>/dev/null || echo none) is older than $NODE_MIN; installing node@$NODE_MIN from the npm registry"
    $SUDO npm install -g --no-audit --no-fund --loglevel=error "node@$NODE_MIN"
    hash -r
  fi
  if [ "$(node_major)" -lt "$NODE_MIN" ]; then
    echo "install-deps: Node.js $NODE_MIN or later is needed; found $(node --version 2>/dev/null || echo none) at $(command -v node || echo nowhere)" >&2
    exit 1
  fi
  echo "install-deps: using Node.js $(node --version) at $(command -v node), npm $(npm --version)"
fi

# npm packages of each JavaScript project (lockfiles committed).
for dir in desktop/ui testbed/agent-platform plugin e2e; do
  if [ -f "$dir/package.json" ]; then
    stamp="$dir/node_modules/.install-stamp"
    if [ ! -f "$stamp" ] || [ "$dir/package.json" -nt "$stamp" ] || { [ -f "$dir/package-lock.json" ] && [ "$dir/package-lock.json" -nt "$stamp" ]; }; then
      if [ -f "$dir/package-lock.json" ]; then
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      else
        (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
      fi
      mkdir -p "$dir/node_modules" && touch "$stamp"
    fi
  fi
done
