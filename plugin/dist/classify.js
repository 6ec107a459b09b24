// Maps the agent's tool calls onto the policy service's action types and makes the
// params describe what will really happen (absolute paths, the working folder).
import path from "node:path";

const ACTION_TYPES = new Set([
  "exec",
  "fs_write",
  "fs_read",
  "fs_delete",
  "fs_rename",
  "fs_mkdir",
  "net_connect",
  "channel",
  "agent_spawn",
  "agent_internal",
  "config_change",
  "secrets_use",
  "persistence",
]);

const TOOL_ACTIONS = {
  exec: ["bash", "shell", "sh", "run", "run_command", "command", "cron"],
  fs_read: ["read", "read_file", "view", "ls", "list_dir", "glob", "grep", "find"],
  fs_write: ["write", "write_file", "edit", "multi_edit", "apply_patch", "create_file"],
  fs_delete: ["delete", "delete_file", "rm", "remove"],
  fs_rename: ["rename", "move", "mv"],
  fs_mkdir: ["mkdir"],
  net_connect: ["web_fetch", "fetch", "http", "http_request", "web_search", "browser", "curl"],
  channel: ["message", "send_message", "tts"],
  agent_spawn: ["sessions_spawn", "spawn", "subagent"],
  agent_internal: [
    "process",
    "sessions_list",
    "sessions_history",
    "sessions_send",
    "session_status",
    "agents_list",
    "memory_search",
    "memory_get",
    "canvas",
    "image",
    "nodes",
  ],
  config_change: ["gateway", "config"],
  secrets_use: ["secret", "secrets"],
  persistence: ["scheduled_task", "autostart"],
};

const BY_TOOL = new Map();
for (const [action, tools] of Object.entries(TOOL_ACTIONS)) for (const t of tools) BY_TOOL.set(t, action);

export function actionTypeFor(toolName) {
  const t = String(toolName ?? "").trim().toLowerCase();
  if (ACTION_TYPES.has(t)) return t;
  return BY_TOOL.get(t) ?? "unknown";
}

// Keys the service reads paths from, plus the ones rename and move tools use.
const PATH_KEYS = ["path", "file_path", "filename", "target", "destination", "src", "source", "dir", "from", "to", "dest", "cwd"];
const MAX_STRING = 4096;

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Relative paths would otherwise be read against the service's own folder.
export function normalizeParams(actionType, params, workspaceDir) {
  const out = isObject(params) ? { ...params } : {};
  const base = workspaceDir || process.cwd();
  if (actionType !== "exec" && !actionType.startsWith("fs_")) return out;
  for (const key of PATH_KEYS) {
    const v = out[key];
    if (typeof v === "string" && v !== "" && !/^[a-z][a-z0-9+.-]*:\/\//i.test(v)) out[key] = path.resolve(base, v);
  }
  if (actionType === "exec" && typeof out.cwd !== "string") out.cwd = path.resolve(base);
  return out;
}

// Values the service judges (paths, hosts, commands) go whole: cutting them would let the tool
// run something other than what was judged.
const JUDGED_KEYS = new Set([
  ...PATH_KEYS,
  "url", "host", "hostname", "domain", "endpoint",
  "command", "cmd", "program", "executable", "script", "argv", "action",
]);

// What the service stores and shows: other long texts (file contents) are cut short.
export function paramsForService(params) {
  const out = {};
  for (const [k, v] of Object.entries(params)) {
    const long = typeof v === "string" && v.length > MAX_STRING && !JUDGED_KEYS.has(k);
    out[k] = long ? `${v.slice(0, MAX_STRING)}… (${v.length} chars)` : v;
  }
  return out;
}

export function describe(actionType, toolName, params) {
  const cmd = typeof params.command === "string" ? params.command : Array.isArray(params.argv) ? params.argv.join(" ") : undefined;
  const target =
    cmd ??
    ["path", "file_path", "filename", "target", "source", "src", "url", "host"].map((k) => params[k]).find((v) => typeof v === "string");
  const text = target ? `${toolName}: ${target}` : String(toolName);
  return text.length > 300 ? `${text.slice(0, 300)}…` : text;
}
