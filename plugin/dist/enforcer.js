// Asks the policy service before every tool call and turns its answer into
// "run" or "block".
import crypto from "node:crypto";
import { actionTypeFor, normalizeParams, paramsForService, describe } from "./classify.js";
import { ServiceError } from "./service-client.js";

export class Enforcer {
  constructor({ client, settings, logger }) {
    this.client = client;
    this.settings = settings;
    this.logger = logger;
  }

  // Without failClosed only a service that cannot be reached lets the call through; an
  // answer we cannot use, or a prompt nobody answered, always blocks.
  #failure(reason, toolName, unreachable = false) {
    if (this.settings.failClosed || !unreachable) {
      this.logger.warn(`blocking ${toolName}: ${reason} (fail closed)`);
      return { block: true, blockReason: `Velmoran policy check failed (${reason}); action blocked` };
    }
    this.logger.warn(`allowing ${toolName} without a decision: ${reason} (failClosed is off)`);
    return undefined;
  }

  // Any local fault (a value that cannot be serialised, a bug) blocks: only a service that
  // cannot be reached may fail open.
  async beforeToolCall(event, ctx = {}) {
    try {
      return await this.#check(event, ctx);
    } catch (e) {
      const toolName = String(event?.toolName ?? "unknown");
      if (e instanceof ServiceError) return this.#failure(e.message, toolName, e.unreachable);
      return this.#failure(`local error: ${e?.message ?? String(e)}`, toolName);
    }
  }

  async #check(event, ctx) {
    const toolName = String(event?.toolName ?? "unknown");
    const actionType = actionTypeFor(toolName);
    const params = normalizeParams(actionType, event?.params, ctx.workspaceDir);
    if (this.settings.endpointError) return this.#failure(this.settings.endpointError, toolName);
    if (!this.settings.token) return this.#failure("no service token configured", toolName);
    const correlationId = crypto.randomUUID();
    const request = {
      request_id: crypto.randomUUID(),
      correlation_id: correlationId,
      subject: typeof ctx.agentId === "string" && ctx.agentId !== "" ? ctx.agentId : "main",
      session_key: typeof ctx.sessionKey === "string" ? ctx.sessionKey : undefined,
      action_type: actionType,
      tool_name: toolName,
      params: paramsForService(params),
      description: describe(actionType, toolName, params),
    };
    const answer = await this.client.authorize(request);
    const decision = answer?.decision;
    const rationale = typeof answer?.rationale === "string" ? answer.rationale : "";
    if (decision === "allow") return { params };
    if (decision === "deny") {
      this.logger.info(`denied ${toolName} (${actionType}): ${rationale}`);
      return { block: true, blockReason: `Denied by Velmoran policy: ${rationale}` };
    }
    if (decision === "prompt" && typeof answer.prompt_id === "string" && answer.prompt_id !== "") {
      return this.#awaitPrompt(answer.prompt_id, toolName, actionType, params);
    }
    return this.#failure(`unexpected decision ${JSON.stringify(decision)}`, toolName);
  }

  async #awaitPrompt(promptId, toolName, actionType, params) {
    this.logger.info(`waiting for the user's answer on ${toolName} (${actionType}), prompt ${promptId}`);
    let res;
    try {
      res = await this.client.waitPrompt(promptId);
    } catch (e) {
      // A dropped wait never fails open: the prompt may still be open for the user.
      if (e instanceof ServiceError) return this.#failure(e.message, toolName);
      throw e;
    }
    if (res?.status === "decided" && res.decision === "allow") {
      this.logger.info(`user allowed ${toolName} (prompt ${promptId})`);
      return { params };
    }
    const why = res?.status === "timeout" ? "approval timed out" : "denied by the user";
    this.logger.info(`${toolName} blocked: ${why} (prompt ${promptId})`);
    return { block: true, blockReason: `Velmoran: ${why}` };
  }
}
