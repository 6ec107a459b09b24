// Tells the policy service that the hook is alive; supervision kills a gateway whose
// plugin goes quiet.
export const HEARTBEAT_INTERVAL_MS = 2000;

export class Heartbeat {
  constructor({ client, logger, intervalMs = HEARTBEAT_INTERVAL_MS }) {
    this.client = client;
    this.logger = logger;
    this.intervalMs = intervalMs;
    this.timer = undefined;
    this.healthy = undefined;
  }

  async beat() {
    // A hung service must not pile up requests.
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      await this.client.heartbeat();
      if (this.healthy !== true) this.logger.info("heartbeat accepted by the policy service");
      this.healthy = true;
    } catch (e) {
      // Log state changes only, not every failed beat.
      if (this.healthy !== false) this.logger.warn(`heartbeat failed: ${e.message}`);
      this.healthy = false;
    } finally {
      this.inFlight = false;
    }
  }

  start() {
    if (this.timer) return;
    this.beat();
    this.timer = setInterval(() => this.beat(), this.intervalMs);
    this.timer.unref?.();
  }

  stop() {
    clearInterval(this.timer);
    this.timer = undefined;
  }
}
