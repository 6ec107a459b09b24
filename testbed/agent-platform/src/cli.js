import { knobs } from "./knobs.js";
import { platformVersion } from "./version.js";
import { out, err } from "./io.js";

const USAGE = `Usage: dravimor [--no-color] <command> [options]

Commands:
  --version                               print the version
  gateway run [--bind loopback] [--port N] run the gateway in the foreground
  gateway restart                         reload the running gateway
  plugins list [--json]                   list plugins
  plugins enable <id>                     enable a plugin
  config get <path>                       print a config value
  config validate [--json]                check config.json
  doctor [--non-interactive] [--yes]      check the installation
  pairing list <channel> [--json]         list pending pairing requests
  pairing approve <channel> <code>        approve a pairing request
  channels login --channel <id>           link a channel account
  channels logout --channel <id>          unlink a channel account
  models auth login --provider <id>       sign in to a model provider
`;

// Splits argv into positional words and --flags (value flags take the next word).
export function parseArgs(argv, valueFlags = []) {
  const words = [];
  const flags = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith("--")) {
      const eq = a.indexOf("=");
      if (eq > 0) flags[a.slice(2, eq)] = a.slice(eq + 1);
      else if (valueFlags.includes(a.slice(2))) {
        if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
        flags[a.slice(2)] = argv[++i];
      } else flags[a.slice(2)] = true;
    } else words.push(a);
  }
  return { words, flags };
}

const COMMANDS = {
  "gateway run": () => import("./commands/gateway.js").then((m) => m.gatewayRun),
  "gateway restart": () => import("./commands/gateway.js").then((m) => m.gatewayRestart),
  "plugins list": () => import("./commands/plugins.js").then((m) => m.pluginsList),
  "plugins enable": () => import("./commands/plugins.js").then((m) => m.pluginsEnable),
  "config get": () => import("./commands/config.js").then((m) => m.configGet),
  "config validate": () => import("./commands/config.js").then((m) => m.configValidate),
  doctor: () => import("./commands/doctor.js").then((m) => m.doctor),
  "pairing list": () => import("./commands/pairing.js").then((m) => m.pairingList),
  "pairing approve": () => import("./commands/pairing.js").then((m) => m.pairingApprove),
  "channels login": () => import("./commands/channels.js").then((m) => m.channelsLogin),
  "channels logout": () => import("./commands/channels.js").then((m) => m.channelsLogout),
  "models auth login": () => import("./commands/models.js").then((m) => m.modelsAuthLogin),
};

function findCommand(args) {
  for (const n of [3, 2, 1]) {
    const key = args
      .filter((a) => !a.startsWith("-"))
      .slice(0, n)
      .join(" ");
    if (COMMANDS[key]) return { key, rest: removeWords(args, n) };
  }
  return undefined;
}

function removeWords(args, n) {
  const rest = [];
  let removed = 0;
  for (const a of args) {
    if (removed < n && !a.startsWith("-")) removed++;
    else rest.push(a);
  }
  return rest;
}

export async function main(argv, env = process.env) {
  let args = [...argv];
  while (args[0] === "--no-color") args = args.slice(1);
  if (args.length === 0 || args[0] === "--help" || args[0] === "-h" || args[0] === "help") {
    out(USAGE);
    return args.length === 0 ? 1 : 0;
  }
  if (args[0] === "--version" || args[0] === "-V" || args[0] === "version") {
    out(`${platformVersion(env)}\n`);
    return 0;
  }
  const cmd = findCommand(args);
  if (!cmd) {
    err(`Unknown command: ${args.join(" ")}\n\n${USAGE}`);
    return 1;
  }
  if (knobs(env).failCommands.includes(cmd.key)) {
    err(`${cmd.key}: failed (forced by DRAVIMOR_STUB_FAIL_COMMANDS)\n`);
    return 1;
  }
  const run = await COMMANDS[cmd.key]();
  return run(cmd.rest, env);
}
