import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { tempDir, agentEnv } from "../testing/harness.js";

export const GUARD_PLUGIN = fileURLToPath(new URL("./fixtures/guard-plugin", import.meta.url));
export const TOKEN = "gateway-test-token";

// A fresh agent home with config.json built from the given object.
export function makeHome(config = {}, extraEnv = {}) {
  const home = tempDir();
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify(config, null, 2));
  return { home, env: agentEnv(home, extraEnv), file: (...p) => path.join(home, ...p) };
}

export function baseConfig(overrides = {}) {
  return {
    gateway: { auth: { mode: "token", token: TOKEN }, controlUi: { allowInsecureAuth: false } },
    ...overrides,
  };
}

export function readJson(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}
