#!/usr/bin/env bash
# Chat in the gtk window under Xvfb, as a user meets it: the real application with the real
# service and the stand-in agent; a message typed into Chat reaches the agent and its reply
# comes back on screen (the agent's transcript holds both; the screenshot shows them). Exit 77
# (skipped) without Xvfb or node.
set -u
if [ "${1:-}" != "--inner" ]; then
  command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not found: skipped"; exit 77; }
  command -v node >/dev/null 2>&1 || { echo "node not found: skipped"; exit 77; }
  mkdir -p "$3"
  runner=()
  command -v dbus-run-session >/dev/null 2>&1 && runner=(dbus-run-session --)
  exec xvfb-run -a -s "-screen 0 1280x800x24" "${runner[@]}" "$0" --inner "$@"
fi
shift
x11=$1 app=$2 out=$3
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
  echo "FAIL: $*" >&2
  "$x11" screenshot "$out/chat-failed.png" 2>/dev/null
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  exit 1
}
export WEBKIT_DISABLE_COMPOSITING_MODE=1

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/tmp"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
  XDG_CACHE_HOME=$home/cache XDG_STATE_HOME=$home/state TMPDIR=$home/tmp
free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1",
    () => { console.log(s.address().port); s.close(); });'
}
VELMORAN_PORT=$(free_port) && QUENMARLE_GATEWAY_PORT=$(free_port) || fail "no free port"
export VELMORAN_PORT QUENMARLE_GATEWAY_PORT QUENMARLE_E2E=1
unset QUENMARLE_BACKEND

# A finished setup with the stand-in agent installed as setup installs it.
node --input-type=module -e "
  import { installStandIn, writeAgentConfig } from '$repo/e2e/lib/agent.mjs';
  installStandIn(process.env.XDG_DATA_HOME);
  writeAgentConfig(process.env.XDG_DATA_HOME, 'gtk-chat-gateway-token');
" || fail "the stand-in agent could not be installed"
mkdir -p "$XDG_DATA_HOME/dravimor-velmoran"
echo -n 1.0 >"$XDG_DATA_HOME/dravimor-velmoran/eula_accepted"
echo -n 1 >"$XDG_DATA_HOME/dravimor-velmoran/setup_complete"
plugin=$XDG_DATA_HOME/DravimorVelmoran/dravimor/workspace/.dravimor/extensions/dravimor-velmoran
mkdir -p "$plugin"
cp -r "$repo/plugin/dist" "$repo/plugin/dravimor.plugin.json" "$repo/plugin/package.json" "$plugin/"

"$app" --backend=gtk >"$out/chat-app-stdout.txt" 2>"$out/chat-app-stderr.txt" &
app_pid=$!
"$x11" wait-mapped Quenmarle 1 || fail "main window never appeared"
"$x11" painted Quenmarle || fail "the main page rendered nothing"

logs=$XDG_DATA_HOME/DravimorVelmoran/logs
for _ in $(seq 1 240); do
  grep -qs "client connected (webchat-ui, device signed)" "$logs/gateway.log" && break
  sleep 0.5
done
grep -qs "client connected (webchat-ui, device signed)" "$logs/gateway.log" ||
  fail "Chat in the gtk window never made its signed connect"
"$x11" screenshot "$out/gtk-chat-connected.png"

# The composer's text box sits at the bottom of Chat, right of the sidebar.
"$x11" click Quenmarle 420 -110 || fail "click"
sleep 0.5
"$x11" type Quenmarle "hello from the gtk window" || fail "typing"
sessions=$XDG_DATA_HOME/DravimorVelmoran/dravimor/state/agents/main/sessions
reply="Stand-in agent received: hello from the gtk window"
for _ in $(seq 1 120); do
  grep -qsF "$reply" "$sessions"/*.jsonl && break
  sleep 0.5
done
grep -qsF "$reply" "$sessions"/*.jsonl || fail "the message never reached the agent"
sleep 1 # the reply's frame is painted after it arrives; the screenshot is for a person
"$x11" screenshot "$out/gtk-chat-reply.png"
echo "a message went from Chat in the gtk window to the agent and back; screenshot $out/gtk-chat-reply.png"

kill "$app_pid"
wait "$app_pid" 2>/dev/null
exit 0
