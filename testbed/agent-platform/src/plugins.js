// Plugin discovery and configuration checks, shared by the CLI and the gateway.
import fs from "node:fs";
import path from "node:path";
import { readJson, isObject } from "./jsonfile.js";

// Plugins that ship inside the platform. They have no code in this stand-in; they only
// exist so that allow lists, enable and listing behave like the real thing.
export const BUNDLED_PLUGINS = [
  "browser",
  "device-pair",
  "discord",
  "memory-core",
  "phone-control",
  "talk-voice",
  "telegram",
  "whatsapp",
];

const MANIFEST = "dravimor.plugin.json";

function pluginDirsUnder(loadPath) {
  let st;
  try {
    st = fs.statSync(loadPath);
  } catch {
    return [];
  }
  if (!st.isDirectory()) return [];
  if (fs.existsSync(path.join(loadPath, MANIFEST))) return [loadPath];
  let names = [];
  try {
    names = fs.readdirSync(loadPath).sort();
  } catch {
    return [];
  }
  return names
    .filter((n) => !n.startsWith("."))
    .map((n) => path.join(loadPath, n))
    .filter((d) => fs.existsSync(path.join(d, MANIFEST)));
}

function entryModule(dir) {
  const pkg = readJson(path.join(dir, "package.json"));
  const candidates = [];
  if (pkg.value && typeof pkg.value.main === "string") candidates.push(pkg.value.main);
  candidates.push("dist/index.js", "index.js");
  for (const rel of candidates) {
    const full = path.resolve(dir, rel);
    // The entry must stay inside the plugin folder.
    if (!full.startsWith(path.resolve(dir) + path.sep)) continue;
    if (fs.existsSync(full)) return full;
  }
  return undefined;
}

// Finds plugin folders on plugins.load.paths. The first folder seen for an id wins.
export function discoverPlugins(config) {
  const paths = config?.plugins?.load?.paths;
  const found = new Map();
  const problems = [];
  if (!Array.isArray(paths)) return { plugins: [], problems };
  const seenDirs = new Set();
  for (const p of paths) {
    if (typeof p !== "string" || p === "") continue;
    for (const dir of pluginDirsUnder(path.resolve(p))) {
      let real = dir;
      try {
        real = fs.realpathSync(dir);
      } catch {
        // keep the given path
      }
      if (seenDirs.has(real)) continue;
      seenDirs.add(real);
      const m = readJson(path.join(dir, MANIFEST));
      if (!isObject(m.value) || typeof m.value.id !== "string" || m.value.id === "") {
        problems.push(`${path.join(dir, MANIFEST)}: manifest is not valid (${m.error ?? "missing id"})`);
        continue;
      }
      const id = m.value.id;
      if (found.has(id)) continue;
      const pkg = readJson(path.join(dir, "package.json"));
      found.set(id, {
        id,
        name: typeof m.value.name === "string" ? m.value.name : id,
        version:
          typeof m.value.version === "string"
            ? m.value.version
            : typeof pkg.value?.version === "string"
              ? pkg.value.version
              : "0.0.0",
        description: typeof m.value.description === "string" ? m.value.description : "",
        dir,
        manifest: m.value,
        entry: entryModule(dir),
      });
    }
  }
  return { plugins: [...found.values()], problems };
}

function typeOk(value, type) {
  switch (type) {
    case "string":
      return typeof value === "string";
    case "boolean":
      return typeof value === "boolean";
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "integer":
      return Number.isInteger(value);
    case "object":
      return isObject(value);
    case "array":
      return Array.isArray(value);
    default:
      return true;
  }
}

// The small schema subset plugin manifests use: type, properties, required,
// additionalProperties. Returns {errors, unknownKeys}.
export function checkPluginConfig(schema, value) {
  const errors = [];
  const unknownKeys = [];
  if (!isObject(schema)) return { errors, unknownKeys };
  const cfg = value === undefined ? {} : value;
  if (!isObject(cfg)) {
    errors.push("config must be an object");
    return { errors, unknownKeys };
  }
  const props = isObject(schema.properties) ? schema.properties : {};
  for (const key of Array.isArray(schema.required) ? schema.required : []) {
    if (!(key in cfg)) errors.push(`missing required key '${key}'`);
  }
  for (const [key, v] of Object.entries(cfg)) {
    if (key in props) {
      const t = props[key]?.type;
      if (t && !typeOk(v, t)) errors.push(`key '${key}' must be of type ${t}`);
    } else if (schema.additionalProperties === false) {
      unknownKeys.push(key);
    }
  }
  return { errors, unknownKeys };
}

// What the config says about one plugin id: enabled, allowed, its config.
export function pluginState(config, id) {
  const plugins = isObject(config?.plugins) ? config.plugins : {};
  const entry = isObject(plugins.entries) ? plugins.entries[id] : undefined;
  const enabled = plugins.enabled !== false && isObject(entry) && entry.enabled === true;
  const allow = plugins.allow;
  const allowed = !Array.isArray(allow) || allow.length === 0 || allow.includes(id);
  return { enabled, allowed, config: isObject(entry) ? entry.config : undefined };
}

// One row per known plugin, as "plugins list" shows it.
export function listPlugins(config) {
  const { plugins, problems } = discoverPlugins(config);
  const rows = [];
  for (const p of plugins) {
    const st = pluginState(config, p.id);
    const check = checkPluginConfig(p.manifest.configSchema, st.config);
    let status = "loaded";
    let error;
    if (!st.enabled) status = "disabled";
    else if (!st.allowed) status = "blocked";
    else if (!p.entry) {
      status = "error";
      error = "entry module not found";
    } else if (check.errors.length > 0) {
      status = "error";
      error = check.errors.join("; ");
    }
    rows.push({
      id: p.id,
      name: p.name,
      version: p.version,
      origin: "path",
      source: p.dir,
      enabled: st.enabled,
      status,
      ...(error ? { error } : {}),
    });
  }
  for (const id of BUNDLED_PLUGINS) {
    if (rows.some((r) => r.id === id)) continue;
    const st = pluginState(config, id);
    rows.push({
      id,
      name: id,
      version: "bundled",
      origin: "bundled",
      source: "bundled",
      enabled: st.enabled,
      status: st.enabled ? (st.allowed ? "loaded" : "blocked") : "disabled",
    });
  }
  return { rows, problems };
}
