// What the Diagnostics screen derives from the native replies.

export function healthItems(reply) {
  if (!reply || typeof reply !== 'object') return null;
  return Object.entries(reply).filter(([, v]) => v && typeof v === 'object' && 'ok' in v);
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
  return parts.length ? `${parts.join('. ')}.` : 'No changes needed — all rules are valid.';
}
