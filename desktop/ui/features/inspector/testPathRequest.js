// What the "Test a Path" form sends to the service's inspect endpoint.

export const ACTIONS = [
  { value: 'fs_read', label: 'Read' },
  { value: 'fs_write', label: 'Write' },
  { value: 'exec', label: 'Execute' },
  { value: 'net_connect', label: 'Network' },
  { value: 'agent_spawn', label: 'Agent Spawn' },
];

// {actionType, subject, toolName, params}; empty subject and tool name are left out.
export function inspectRequest({ path, action, showAdvanced, subject, toolName, paramsText }) {
  let params = {};
  if (showAdvanced) {
    try {
      params = JSON.parse(paramsText);
    } catch {
      params = {};
    }
  }
  const trimmed = path.trim();
  const isObject = params !== null && typeof params === 'object' && !Array.isArray(params);
  if (trimmed && isObject) {
    if (action === 'fs_read' || action === 'fs_write') params = { ...params, path: trimmed };
    else if (action === 'exec') params = { ...params, command: trimmed };
  }
  return {
    actionType: action,
    subject: subject ? subject : undefined,
    toolName: toolName ? toolName : undefined,
    params,
  };
}

export function decisionColour(decision) {
  if (decision === 'allow') return '#388e3c';
  if (decision === 'deny') return '#e53935';
  return '#f57c00';
}

export function decisionIcon(decision) {
  if (decision === 'allow') return '✅';
  if (decision === 'deny') return '❌';
  return '⚠️';
}
