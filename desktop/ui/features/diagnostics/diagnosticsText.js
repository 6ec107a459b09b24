// What the Diagnostics screen derives from the native replies.

// The checklist's rows in their fixed order (a JSON object's key order does not survive every
// encoder); items the list does not know follow in the reply's order.
const HEALTH_ORDER = [
  'gateway_mode',
  'gateway_token',
  'velmoran_plugin',
  'plugin_hook',
  'provider_config',
  'vault_access',
];

export function healthItems(reply) {
  if (!reply || typeof reply !== 'object') return null;
  const items = Object.entries(reply).filter(([, v]) => v && typeof v === 'object' && 'ok' in v);
  const rank = (id) => {
    const i = HEALTH_ORDER.indexOf(id);
    return i < 0 ? HEALTH_ORDER.length : i;
  };
  return items
    .map((item, i) => [item, i])
    .sort((a, b) => rank(a[0][0]) - rank(b[0][0]) || a[1] - b[1])
    .map(([item]) => item);
}

// How a row reads: 'ok' (a check mark), 'bad' (a cross and its repair) or 'idle': a hook
// with no gateway to load into is neither working nor broken, so it gets no check mark.
export function healthTone(id, item) {
  if (id === 'plugin_hook' && item.sub_state === 'gateway_stopped') return 'idle';
  return item.ok ? 'ok' : 'bad';
}

export function repairFor(id, item) {
  if ((id === 'velmoran_plugin' || id === 'plugin_hook') && item.sub_state === 'fail_closed') {
    return { component: 'plugin_hook_restart', caption: 'Restart Service' };
  }
  if (id === 'velmoran_plugin') return { component: 'velmoran_plugin', caption: 'Repair & Start' };
  if (id === 'plugin_hook') return { component: 'plugin_hook', caption: 'Restart Quenmarle' };
  return { component: id, caption: 'Repair' };
}

export function remapMessage(reply) {
  const parts = [];
  if (reply?.remapped_count > 0) parts.push(`Remapped ${reply.remapped_count} rule(s) to active workspace`);
  if (reply?.deleted_count > 0) {
    parts.push(`Auto-removed ${reply.deleted_count} obsolete rule(s) (phantom categories or orphaned paths)`);
  }
  // A rule that could not be moved without widening it is switched off; the user must know which.
  if (reply?.disabled_count > 0) {
    const ids = (reply.disabled_rules ?? []).map((r) => r.rule_id).join(', ');
    parts.push(
      `Switched off ${reply.disabled_count} rule(s) that could not be remapped safely${ids ? `: ${ids}` : ''}`,
    );
  }
  return parts.length ? `${parts.join('. ')}.` : 'No changes needed — all rules are valid.';
}

// What is wrong with an unhealthy gateway, first failure first.
export function gatewayIssue(gateway) {
  if (!gateway) return null;
  if (!gateway.process_listening) return 'not listening';
  if (!gateway.auth_probe_ok) return 'auth failed';
  if (!gateway.gateway_auth_token_set) return 'gateway token missing';
  if (!gateway.plugin_enforcement_active) return 'plugin inactive';
  return 'check below';
}
