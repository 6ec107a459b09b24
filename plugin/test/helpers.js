import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const PLUGIN_DIR = fileURLToPath(new URL("..", import.meta.url));
export const TESTBED = fileURLToPath(new URL("../../testbed/agent-platform/", import.meta.url));

function copyDir(src, dst) {
  fs.mkdirSync(dst, { recursive: true });
  for (const e of fs.readdirSync(src, { withFileTypes: true })) {
    if (e.name === "node_modules" || e.name.startsWith(".")) continue;
    const s = path.join(src, e.name);
    const d = path.join(dst, e.name);
    if (e.isDirectory()) copyDir(s, d);
    else fs.copyFileSync(s, d);
  }
}

// Puts the plugin where setup puts it and registers it the way setup does. `config` is the
// plugin's entry in the agent's own config, which the agent may write.
export function stagePlugin(home, { config = {} } = {}) {
  const extensions = path.join(home, "workspace", ".dravimor", "extensions");
  const dir = path.join(extensions, "dravimor-velmoran");
  // What ships: the files listed in package.json, plus package.json itself.
  const pkg = JSON.parse(fs.readFileSync(path.join(PLUGIN_DIR, "package.json"), "utf8"));
  fs.mkdirSync(dir, { recursive: true });
  for (const entry of [...pkg.files, "package.json"]) {
    const src = path.join(PLUGIN_DIR, entry);
    if (fs.statSync(src).isDirectory()) copyDir(src, path.join(dir, entry));
    else fs.copyFileSync(src, path.join(dir, entry));
  }
  const cfgFile = path.join(home, "config.json");
  const cfg = fs.existsSync(cfgFile) ? JSON.parse(fs.readFileSync(cfgFile, "utf8")) : {};
  cfg.plugins = {
    allow: ["dravimor-velmoran", "device-pair", "memory-core", "phone-control", "talk-voice"],
    entries: { "dravimor-velmoran": { enabled: true, config } },
    load: { paths: [extensions, dir] },
  };
  fs.writeFileSync(cfgFile, JSON.stringify(cfg, null, 2));
  return dir;
}

export const silentLogger = { info() {}, warn() {}, error() {}, debug() {} };

export function recordingLogger() {
  const lines = [];
  const rec = (level) => (m) => lines.push(`${level}: ${m}`);
  return { lines, info: rec("info"), warn: rec("warn"), error: rec("error"), debug: rec("debug") };
}

// What the app puts in the gateway's environment for the plugin.
export function guardEnv({ url, token, decisionKey }) {
  return {
    DRAVIMOR_VELMORAN_ENABLED: "true",
    DRAVIMOR_VELMORAN_URL: url,
    DRAVIMOR_VELMORAN_ENDPOINT: url,
    DRAVIMOR_VELMORAN_TOKEN: token,
    DRAVIMOR_VELMORAN_DECISION_KEY: decisionKey,
    DRAVIMOR_VELMORAN_FAIL_CLOSED: "true",
    NO_PROXY: "127.0.0.1,localhost,::1",
  };
}
