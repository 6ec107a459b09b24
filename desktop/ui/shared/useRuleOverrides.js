import { useEffect, useState } from 'react';
import { inspectAction } from '../native/api.js';
import { overrideProbe, overridingRule } from './ruleOverride.js';

// Per rule id, the rule that overrides it for its own target. Only the answers for the newest
// rule list are kept: a late answer for an older list is dropped.
export function useRuleOverrides(rules) {
  const [overrides, setOverrides] = useState({});
  useEffect(() => {
    let current = true;
    (async () => {
      const found = {};
      for (const rule of rules) {
        const probe = overrideProbe(rule);
        if (probe === null) continue;
        try {
          const reply = await inspectAction(probe.actionType, undefined, undefined, probe.params);
          const winner = overridingRule(rule, reply, rules);
          if (winner) found[rule.id] = winner;
        } catch {
          // An unanswered check shows no warning: it claims nothing.
        }
        if (!current) return;
      }
      if (current) setOverrides(found);
    })();
    return () => {
      current = false;
    };
  }, [rules]);
  return overrides;
}
