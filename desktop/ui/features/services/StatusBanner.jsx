// The one banner that says what state supervision, the two services and enforcement are in.
export function StatusBanner({ supervision, serviceUp, gatewayUp, serviceStarting, gatewayStarting, enforcement }) {
  if (supervision === 'velmoran_down_gateway_stopped') {
    return (
      <div className="error-banner">
        Quenmarle service went down — gateway has been stopped automatically (fail-close). Restart the Quenmarle Policy
        Service first, then start the gateway.
      </div>
    );
  }
  if (supervision === 'velmoran_unreachable_fail_closed' && gatewayUp === true) {
    return (
      <div className="error-banner">
        Quenmarle can't reach the policy service. Your AI is paused for safety. If it doesn't recover shortly, the
        gateway will be stopped automatically.
      </div>
    );
  }
  if (enforcement && enforcement.active !== true) {
    return (
      <div className="error-banner">
        Permission enforcement isn't active — {enforcement.error || 'unknown'}. AI actions are blocked for safety until
        this is resolved.
      </div>
    );
  }
  const spinning = (text) => (
    <div className="info-banner services-banner-spin">
      <span className="spinner" /> {text}
    </div>
  );
  if (serviceUp === null || gatewayUp === null) return spinning('Checking service status…');
  if (serviceStarting) return spinning('Policy service is starting…');
  if (gatewayStarting) return spinning('Gateway is starting — this may take a few seconds.');
  if (serviceUp && !gatewayUp) {
    return (
      <div className="info-banner">
        Gateway is stopped. All sensitive tool calls are <strong>blocked</strong> until started.
      </div>
    );
  }
  if (serviceUp && gatewayUp && enforcement?.active === true) {
    return (
      <div className="success-banner">
        Enforcement active: deny-by-default policy is applied. All sensitive tool calls require explicit permission.
      </div>
    );
  }
  if (!serviceUp) {
    return (
      <div className="info-banner">
        Quenmarle service is offline. Sensitive Dravimor tool calls will be <strong>blocked</strong> (fail-closed).
        Start the service first.
      </div>
    );
  }
  return null;
}
