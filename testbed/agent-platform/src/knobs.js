// Failure knobs for supervision tests. Each is an environment variable so that a test
// can set it on the one process it starts.
function num(name, env) {
  const raw = env[name];
  if (raw === undefined || raw === "") return undefined;
  const n = Number(raw);
  return Number.isFinite(n) ? n : undefined;
}

function flag(name, env) {
  const raw = (env[name] ?? "").toLowerCase();
  return raw === "1" || raw === "true" || raw === "yes";
}

export function knobs(env = process.env) {
  return {
    // Gateway: exit at once with this code before listening.
    gatewayFailCode: num("DRAVIMOR_STUB_GATEWAY_FAIL", env),
    // Gateway: exit at once with code 1 while a file exists at this path.
    gatewayFailWhile: env.DRAVIMOR_STUB_GATEWAY_FAIL_WHILE || undefined,
    // Gateway: with DRAVIMOR_STUB_GATEWAY_FAIL, first print one line of this many bytes.
    gatewayFailLineBytes: num("DRAVIMOR_STUB_GATEWAY_FAIL_LINE_BYTES", env),
    // Gateway: wait this long before listening.
    gatewayStartDelayMs: num("DRAVIMOR_STUB_GATEWAY_START_DELAY_MS", env),
    // Gateway: stay alive but never listen.
    gatewayHang: flag("DRAVIMOR_STUB_GATEWAY_HANG", env),
    // Gateway: exit this long after listening, with DRAVIMOR_STUB_GATEWAY_EXIT_CODE (default 1).
    gatewayExitAfterMs: num("DRAVIMOR_STUB_GATEWAY_EXIT_AFTER_MS", env),
    gatewayExitCode: num("DRAVIMOR_STUB_GATEWAY_EXIT_CODE", env) ?? 1,
    // Gateway: do not load plugins, so no hook runs and no heartbeat is sent.
    skipPlugins: flag("DRAVIMOR_STUB_SKIP_PLUGINS", env),
    // Gateway: stop plugin services (heartbeats) this long after start; hooks stay.
    stopServicesAfterMs: num("DRAVIMOR_STUB_STOP_SERVICES_AFTER_MS", env),
    // Gateway: listen and accept connections, but never answer an HTTP request.
    gatewaySilent: flag("DRAVIMOR_STUB_GATEWAY_SILENT", env),
    // Gateway: never start plugin services (no heartbeats); hooks stay.
    noHeartbeats: flag("DRAVIMOR_STUB_NO_HEARTBEATS", env),
    // Gateway: stop plugin services once plugins have sent this many heartbeats.
    heartbeatsStopAfter: num("DRAVIMOR_STUB_HEARTBEATS_STOP_AFTER", env),
    // Gateway: ignore SIGTERM and SIGINT (SIGKILL still ends it).
    ignoreSigterm: flag("DRAVIMOR_STUB_IGNORE_SIGTERM", env),
    // CLI: report this version instead of the package's.
    version: env.DRAVIMOR_STUB_VERSION || undefined,
    // CLI: comma-separated subcommands ("config validate,doctor") that exit 1.
    failCommands: (env.DRAVIMOR_STUB_FAIL_COMMANDS ?? "")
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean),
    // CLI: "plugins list --json" writes its listing to stderr and exits 1 (a listing that
    // still names the plugins although the command reports a failure).
    pluginsListStderr: flag("DRAVIMOR_STUB_PLUGINS_LIST_STDERR", env),
    // CLI: "config get" prints a list as comma-separated text instead of JSON.
    configGetText: flag("DRAVIMOR_STUB_CONFIG_GET_TEXT", env),
    // Gateway: the Telegram Bot API's base address (no Telegram traffic without it).
    telegramApi: env.DRAVIMOR_STUB_TELEGRAM_API || undefined,
    // Gateway: a linked WhatsApp session is not accepted by the phone.
    whatsappOffline: flag("DRAVIMOR_STUB_WHATSAPP_OFFLINE", env),
    // CLI: "channels login --channel whatsapp" links this long after showing its code (3000).
    whatsappLinkAfterMs: num("DRAVIMOR_STUB_WHATSAPP_LINK_AFTER_MS", env) ?? 3000,
    // CLI: "channels login --channel whatsapp" says it waits for a QR code this long first.
    whatsappQrAfterMs: num("DRAVIMOR_STUB_WHATSAPP_QR_AFTER_MS", env) ?? 0,
    // CLI: "pairing approve" prints this text on stderr and exits 1 (e.g. "not approved").
    pairingApproveRefusal: env.DRAVIMOR_STUB_PAIRING_APPROVE_REFUSAL || undefined,
    // CLI: the provider login and the WhatsApp login print without end after their first
    // lines, until a signal ends them.
    flood: flag("DRAVIMOR_STUB_FLOOD", env),
    // CLI: the provider login fails.
    loginFail: flag("DRAVIMOR_STUB_LOGIN_FAIL", env),
    // CLI: the address the provider login prints as its sign-in page.
    loginUrl: env.DRAVIMOR_STUB_LOGIN_URL || undefined,
    // CLI: the provider login never ends: "before" without storing anything, "after" once the
    // credential is stored (a sign-in whose token exchange hangs).
    loginHang: ["before", "after"].includes(env.DRAVIMOR_STUB_LOGIN_HANG) ? env.DRAVIMOR_STUB_LOGIN_HANG : undefined,
    // Gateway: a device-signed connect needs a paired device whatever the config says, and a
    // token-only connect is refused.
    requirePairing: flag("DRAVIMOR_STUB_REQUIRE_PAIRING", env),
    // Gateway: a chat reply streams a word at a time, this long apart (a reply still running).
    replyChunkMs: num("DRAVIMOR_STUB_REPLY_CHUNK_MS", env),
    // Gateway: agent events and chat.send answers name no run (a gateway without run ids).
    noRunIds: flag("DRAVIMOR_STUB_NO_RUN_IDS", env),
    // Gateway: chat.history answers this long later, with the history as it is then.
    historyDelayMs: num("DRAVIMOR_STUB_HISTORY_DELAY_MS", env),
    // Gateway: chat.history answers an error while a file exists at this path.
    historyFailWhile: env.DRAVIMOR_STUB_HISTORY_FAIL_WHILE || undefined,
    // Gateway: while a file exists at this path, each run's end is followed by an agent error
    // that belongs to no run.
    errorAfterRunWhile: env.DRAVIMOR_STUB_ERROR_AFTER_RUN_WHILE || undefined,
  };
}
