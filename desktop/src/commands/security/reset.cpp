#include "commands/security/policy_rules.h"

namespace commands::security {

namespace {

using common::Json;

std::vector<std::string> string_ids(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

common::Result<Json> reset_to_defaults(const RuleServiceTarget& target) {
  const auto& connection = target.connection;
  if (connection.token.empty()) return common::Error{"Velmoran service not configured yet"};
  // Both lists first: a reset that stopped half-way would leave the agent without its rules.
  auto rules = base::fetch_list(connection, "/api/rules", "rules", "Failed to list rules");
  if (!rules) return rules.error();
  auto grants = base::fetch_list(connection, "/api/grants", "grants", "Failed to list grants");
  if (!grants) return grants.error();

  for (const auto& id : string_ids(*rules)) {
    (void)base::send_to_service(connection, "DELETE", "/api/rules/" + base::path_segment(id));
  }
  for (const auto& id : string_ids(*grants)) {
    (void)base::send_to_service(connection, "DELETE", "/api/grants/" + base::path_segment(id));
  }
  Json offline{{"mode", "local"}};
  (void)base::send_to_service(connection, "POST", "/api/online-mode", common::to_compact(offline));
  // A fresh installation has every capability switch off, Advanced System Access included.
  return apply_default_rule_set(target, ToggleStates{});
}

common::Result<Json> reset_to_defaults() {
  return reset_to_defaults(current_rule_target());
}

}  // namespace commands::security
