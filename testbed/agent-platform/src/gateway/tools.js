// The agent's tools. They act for real (that is the point: a test sees whether the
// action happened), relative paths resolve against the workspace.
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { spawn } from "node:child_process";

const MAX_OUTPUT = 64 * 1024;

function str(params, ...keys) {
  for (const k of keys) if (typeof params?.[k] === "string" && params[k] !== "") return params[k];
  return undefined;
}

function need(params, ...keys) {
  const v = str(params, ...keys);
  if (v === undefined) throw new Error(`missing parameter '${keys[0]}'`);
  return v;
}

function exec(params, ctx) {
  let command = str(params, "command", "cmd");
  if (command === undefined && Array.isArray(params?.argv)) {
    command = params.argv.filter((a) => typeof a === "string").join(" ");
  }
  if (!command) throw new Error("missing parameter 'command'");
  const cwd = path.resolve(ctx.workspaceDir, str(params, "cwd") ?? ".");
  const timeoutMs = Math.min(Number(params?.timeoutMs) || 30_000, 120_000);
  const shell = process.platform === "win32" ? ["cmd.exe", ["/d", "/s", "/c", command]] : ["/bin/sh", ["-c", command]];
  return new Promise((resolve, reject) => {
    const child = spawn(shell[0], shell[1], { cwd, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => {
      if (stdout.length < MAX_OUTPUT) stdout += d;
    });
    child.stderr.on("data", (d) => {
      if (stderr.length < MAX_OUTPUT) stderr += d;
    });
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ exitCode: code, signal, stdout, stderr, cwd });
    });
  });
}

function resolvePath(params, ctx, ...keys) {
  return path.resolve(ctx.workspaceDir, need(params, ...keys));
}

const PATH_KEYS = ["path", "file_path", "filename", "target"];

export const TOOLS = {
  exec,
  fs_read: (params, ctx) => {
    const p = resolvePath(params, ctx, ...PATH_KEYS);
    const content = fs.readFileSync(p, "utf8");
    return { path: p, content: content.length > MAX_OUTPUT ? content.slice(0, MAX_OUTPUT) : content };
  },
  fs_write: (params, ctx) => {
    const p = resolvePath(params, ctx, ...PATH_KEYS);
    const content = typeof params.content === "string" ? params.content : "";
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
    return { path: p, bytes: Buffer.byteLength(content) };
  },
  fs_delete: (params, ctx) => {
    const p = resolvePath(params, ctx, ...PATH_KEYS);
    fs.rmSync(p, { recursive: params.recursive === true });
    return { path: p, deleted: true };
  },
  fs_rename: (params, ctx) => {
    const from = resolvePath(params, ctx, "source", "src", "from", "path");
    const to = resolvePath(params, ctx, "destination", "dest", "to", "target");
    fs.renameSync(from, to);
    return { from, to };
  },
  fs_mkdir: (params, ctx) => {
    const p = resolvePath(params, ctx, "path", "dir");
    fs.mkdirSync(p, { recursive: true });
    return { path: p };
  },
  net_connect: (params) => {
    let host = str(params, "host", "hostname");
    let port = Number(params?.port);
    const url = str(params, "url");
    if (url) {
      const u = new URL(url);
      host = u.hostname.replace(/^\[|\]$/g, "");
      port = Number(u.port) || (u.protocol === "https:" ? 443 : 80);
    }
    if (!host || !Number.isInteger(port) || port <= 0 || port > 65535) throw new Error("missing host or port");
    return new Promise((resolve, reject) => {
      const sock = net.connect({ host, port });
      sock.setTimeout(5000, () => sock.destroy(new Error("connect timed out")));
      sock.once("connect", () => {
        sock.end();
        resolve({ host, port, connected: true });
      });
      sock.once("error", reject);
    });
  },
};
