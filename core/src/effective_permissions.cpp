/*
 * Reports which enabled rules apply to a subject and action type, and the effect they produce. A
 * rule applies when its subject is "*" or exactly the given subject. An active kill switch forces
 * deny for everything except AgentInternal. When no rule matches, the result is also deny.
 */
#include "velmoran/core/effective_permissions.h"

#include "velmoran/core/store_records.h"

namespace velmoran::core {

common::Result<EffectivePermissions> effective_permissions(PolicyDb& db, std::string_view subject,
                                                           ActionType action_type) {
  auto rules = list_rules(db);
  if (!rules) return rules.error();
  EffectivePermissions out;
  out.subject = std::string(subject);
  out.action_type = action_type;
  for (Rule& rule : *rules) {
    if (rule.enabled && rule.action_type == action_type &&
        (rule.subject == "*" || rule.subject == subject)) {
      // The rules vector is local to this call, so its rules are moved out rather than copied.
      out.matching_rules.push_back(std::move(rule));
    }
  }
  auto kill = load_kill_switch(db);
  if (!kill) return kill.error();
  if (*kill && action_type != ActionType::AgentInternal) {
    out.effective_effect = Effect::Deny;
  } else if (out.matching_rules.empty()) {
    out.effective_effect = Effect::Deny;
  } else {
    // Among the highest precedence, the one listed last (newest) decides.
    const Rule* best = nullptr;
    for (const Rule& rule : out.matching_rules) {
      // Because of >=, a later rule with equal precedence replaces the earlier one. For example,
      // precedences 3, 7, 7 pick the third rule.
      if (best == nullptr || rule.precedence >= best->precedence) best = &rule;
    }
    out.effective_effect = best->effect;
  }
  // The reported kill_switch_active comes from this second read, made after the effect was chosen
  // from the first read.
  auto again = load_kill_switch(db);
  if (!again) return again.error();
  out.kill_switch_active = *again;
  return out;
}

}  // namespace velmoran::core
