// Enforcement plugin: every tool call of the agent is put to the Velmoran policy
// service first; heartbeats prove to the supervisor that this hook is in place.
import { resolveSettings } from "./settings.js";
import { ServiceClient } from "./service-client.js";
import { Enforcer } from "./enforcer.js";
import { Heartbeat } from "./heartbeat.js";

export const PLUGIN_ID = "dravimor-velmoran";

export function register(api) {
  const logger = api.logger ?? console;
  const settings = resolveSettings(process.env);
  if (!settings.enabled) {
    logger.warn("enforcement disabled by DRAVIMOR_VELMORAN_ENABLED; no hook registered");
    return;
  }
  if (settings.endpointError) logger.error(settings.endpointError);
  if (!settings.token) logger.error("no policy service token; every action will be refused");
  if (!settings.decisionKey) logger.error("no decision key configured; every action will be refused");
  const client = new ServiceClient({ endpoint: settings.endpoint, token: settings.token, decisionKey: settings.decisionKey });
  const enforcer = new Enforcer({ client, settings, logger });
  api.on("before_tool_call", (event, ctx) => enforcer.beforeToolCall(event, ctx), { priority: 1000 });
  const heartbeat = new Heartbeat({ client, logger });
  api.registerService({
    id: `${PLUGIN_ID}-heartbeat`,
    start: () => {
      if (!settings.endpointError && settings.token) heartbeat.start();
    },
    stop: () => heartbeat.stop(),
  });
  logger.info(
    `enforcing via ${settings.endpoint ?? "(invalid endpoint)"} (failClosed=${settings.failClosed}, token ${settings.token ? "set" : "missing"}, decision key ${settings.decisionKey ? "set" : "missing"})`,
  );
}

export default { id: PLUGIN_ID, name: "Dravimor Velmoran", register };
