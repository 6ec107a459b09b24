import { placedAbove, ruleName } from './ruleOverride.js';
import { updateRule } from '../native/api.js';

// The table row under a rule that another rule overrides for the rule's own target: which one,
// and a button that places the rule just above it.
export function OverrideRow({ rule, winner, columns, act }) {
  const glob = rule.target_spec?.path_glob;
  const where = typeof glob === 'string' && glob ? 'this folder' : 'what it covers';
  return (
    <tr className="override-row" data-overridden={rule.id}>
      <td colSpan={columns}>
        <div className="override-warning">
          <span>
            ⚠ This rule never decides here: <strong>{ruleName(winner)}</strong> takes precedence over it for {where}.
          </span>
          <button
            type="button"
            className="btn btn-xs btn-primary"
            onClick={() => act(() => updateRule(rule.id, placedAbove(rule, winner)))}
          >
            Place above (priority {winner.precedence + 1})
          </button>
        </div>
      </td>
    </tr>
  );
}
