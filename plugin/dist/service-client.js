// The three calls the plugin makes to the policy service.
const AUTHORIZE_TIMEOUT_MS = 15_000;
const HEARTBEAT_TIMEOUT_MS = 5_000;
const WAIT_MARGIN_MS = 15_000;

export class ServiceError extends Error {
  constructor(message, { unreachable = false } = {}) {
    super(message);
    this.unreachable = unreachable;
  }
}

export class ServiceClient {
  constructor({ endpoint, token }) {
    this.endpoint = endpoint;
    this.token = token;
  }

  async #call(method, path, body, timeoutMs) {
    let res;
    try {
      res = await fetch(`${this.endpoint}${path}`, {
        method,
        headers: {
          Authorization: `Bearer ${this.token}`,
          ...(body !== undefined ? { "Content-Type": "application/json" } : {}),
        },
        body: body !== undefined ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(timeoutMs),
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
    try {
      return JSON.parse(text);
    } catch {
      throw new ServiceError("service answered with invalid JSON");
    }
  }

  authorize(request) {
    return this.#call("POST", "/api/authorize", request, AUTHORIZE_TIMEOUT_MS);
  }

  waitPrompt(promptId, timeoutSecs) {
    return this.#call(
      "GET",
      `/api/prompts/${encodeURIComponent(promptId)}/wait?timeout_secs=${timeoutSecs}`,
      undefined,
      timeoutSecs * 1000 + WAIT_MARGIN_MS,
    );
  }

  heartbeat() {
    return this.#call("POST", "/api/hook_heartbeat", {}, HEARTBEAT_TIMEOUT_MS);
  }
}
