// Where the platform keeps its files. The three environment variables win; without
// them everything lives under ~/.dravimor like a personal install.
import os from "node:os";
import path from "node:path";

export function agentHome(env = process.env) {
  if (env.DRAVIMOR_HOME) return path.resolve(env.DRAVIMOR_HOME);
  return path.join(os.homedir(), ".dravimor");
}

export function stateDir(env = process.env) {
  if (env.DRAVIMOR_STATE_DIR) return path.resolve(env.DRAVIMOR_STATE_DIR);
  return path.join(agentHome(env), "state");
}

export function configPath(env = process.env) {
  if (env.DRAVIMOR_CONFIG_PATH) return path.resolve(env.DRAVIMOR_CONFIG_PATH);
  return path.join(agentHome(env), "config.json");
}

export function workspaceDir(config, env = process.env) {
  const configured = config?.agents?.defaults?.workspace;
  if (typeof configured === "string" && configured.trim() !== "") {
    return path.resolve(agentHome(env), configured);
  }
  return path.join(agentHome(env), "workspace");
}

export function pidFile(env = process.env) {
  return path.join(stateDir(env), "gateway", "gateway.pid.json");
}

export function identityFile(env = process.env) {
  return path.join(stateDir(env), "identity", "device.json");
}

export function pairedDevicesFile(env = process.env) {
  return path.join(stateDir(env), "devices", "paired.json");
}

export function pendingDevicesFile(env = process.env) {
  return path.join(stateDir(env), "devices", "pending.json");
}

export function sessionsDir(env = process.env) {
  return path.join(stateDir(env), "agents", "main", "sessions");
}

export function authProfilesFile(env = process.env) {
  return path.join(stateDir(env), "agents", "main", "agent", "auth-profiles.json");
}

export function credentialsDir(env = process.env) {
  return path.join(stateDir(env), "credentials");
}
