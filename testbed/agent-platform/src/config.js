import fs from "node:fs";
import { configPath } from "./paths.js";
import { readJson, writeJsonAtomic, isObject } from "./jsonfile.js";

// Loads config.json. A missing file is an empty config; a broken one is an error the
// caller reports, because running on a half-read config would drop the plugin entry.
export function loadConfig(env = process.env) {
  const file = configPath(env);
  const r = readJson(file);
  if (!r.exists) return { file, config: {}, exists: false };
  if (r.error !== undefined) return { file, error: `invalid config at ${file}: ${r.error}` };
  if (!isObject(r.value)) return { file, error: `invalid config at ${file}: root is not an object` };
  return { file, config: r.value, exists: true };
}

export function saveConfig(config, env = process.env) {
  const file = configPath(env);
  // Keep the mode of an existing file: it may hold tokens.
  let mode = 0o600;
  try {
    mode = fs.statSync(file).mode & 0o777;
  } catch {
    // new file
  }
  writeJsonAtomic(file, config, mode);
}
