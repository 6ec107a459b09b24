import { healthSummary, percentColour } from './chatModel.js';

function Bar({ label, pct }) {
  const colour = percentColour(pct);
  return (
    <div className="ai-health-row">
      <span className="ai-health-label">{label}</span>
      <span className="ai-health-track">
        <span className="ai-health-fill" style={{ width: `${pct}%`, background: colour }} />
      </span>
      <span className="ai-health-pct" style={{ color: colour }}>
        {pct}%
      </span>
    </div>
  );
}

// How ready the chat is, how full the conversation makes the model's context, and today's
// requests against a known free-tier quota (counted on this machine only).
export function HealthIndicator({ messages, connected, switching, model, fallback, rateLimited, usage }) {
  const s = healthSummary({ messages, connected, switching, model, fallback, rateLimited, usage });
  return (
    <div className="ai-health-indicator" title={s.tooltip}>
      <span className="ai-health-dot" style={{ background: s.dot, boxShadow: `0 0 6px ${s.dot}` }} />
      <div className="ai-health-bars">
        <Bar label="Conv" pct={s.fill} />
        {s.daily !== null && <Bar label="Daily" pct={s.daily} />}
      </div>
      {rateLimited && <span className="ai-health-tag ai-health-tag-rl">RL</span>}
      {fallback && !rateLimited && <span className="ai-health-tag ai-health-tag-fb">FB</span>}
    </div>
  );
}
