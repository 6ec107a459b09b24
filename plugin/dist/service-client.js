// The three calls the plugin makes to the policy service.
import { SIGNATURE_HEADER, decisionKeyFrom, signingText, verifyDecision } from "./decision-signature.js";

const AUTHORIZE_TIMEOUT_MS = 15_000;
const HEARTBEAT_TIMEOUT_MS = 5_000;

export class ServiceError extends Error {
  constructor(message, { unreachable = false } = {}) {
    super(message);
    this.unreachable = unreachable;
  }
}

export class ServiceClient {
  constructor({ endpoint, token, decisionKey }) {
    this.endpoint = endpoint;
    this.token = token;
    this.decisionKey = decisionKeyFrom(decisionKey);
  }

  // timeoutMs undefined: no local deadline, the service ends the request itself. A signed
  // call's answer counts only with a valid signature of our service over this request.
  async #call(method, path, body, timeoutMs, signed = false) {
    // A value we cannot serialise is our own fault, not the service's: it must never look
    // like an unreachable service (which may fail open).
    let bodyText;
    try {
      bodyText = body !== undefined ? JSON.stringify(body) : undefined;
    } catch (e) {
      throw new ServiceError(`request could not be serialised (${e?.message ?? String(e)})`);
    }
    let res;
    try {
      res = await fetch(`${this.endpoint}${path}`, {
        method,
        headers: {
          Authorization: `Bearer ${this.token}`,
          ...(bodyText !== undefined ? { "Content-Type": "application/json" } : {}),
        },
        body: bodyText,
        signal: timeoutMs !== undefined ? AbortSignal.timeout(timeoutMs) : undefined,
        redirect: "error",
      });
    } catch (e) {
      const why = e?.name === "TimeoutError" ? "timed out" : e?.cause?.code ?? e?.message ?? String(e);
      throw new ServiceError(`service unreachable (${why})`, { unreachable: true });
    }
    const text = await res.text().catch(() => "");
    if (!res.ok) {
      let msg = text;
      try {
        msg = JSON.parse(text).error ?? text;
      } catch {
        // plain-text error from the framework
      }
      throw new ServiceError(`service answered ${res.status}${msg ? `: ${String(msg).slice(0, 200)}` : ""}`);
    }
    if (signed) {
      const url = new URL(`${this.endpoint}${path}`);
      const signedText = signingText(method, `${url.pathname}${url.search}`, bodyText ?? "", text);
      if (!verifyDecision(this.decisionKey, res.headers.get(SIGNATURE_HEADER), signedText)) {
        throw new ServiceError(
          this.decisionKey
            ? "the answer is not signed by the policy service (unsigned or wrong signature)"
            : "no decision key configured: no answer can be trusted",
        );
      }
    }
    try {
      return JSON.parse(text);
    } catch {
      throw new ServiceError("service answered with invalid JSON");
    }
  }

  authorize(request) {
    return this.#call("POST", "/api/authorize", request, AUTHORIZE_TIMEOUT_MS, true);
  }

  // No timeout_secs: the service's configured prompt time-out applies, the same one that
  // keeps the prompt open in the approval overlay. The service answers "timeout" itself.
  waitPrompt(promptId) {
    return this.#call("GET", `/api/prompts/${encodeURIComponent(promptId)}/wait`, undefined, undefined, true);
  }

  heartbeat() {
    return this.#call("POST", "/api/hook_heartbeat", {}, HEARTBEAT_TIMEOUT_MS);
  }
}
