// The desktop application's management of the policy service's rules: the default rule set,
// the precedence migration and protection mode, stale-rule detection and remapping, and the
// reset to defaults. The start-up task and setup call these directly; the no-argument forms
// read the service's connection and the agent home afresh on every call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/service/service_client.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::security {

// Where the rules go and which folders they name.
struct RuleServiceTarget {
  base::VelmoranConnection connection;
  std::filesystem::path agent_home;  // the agent platform's home; its "workspace" is the workspace
};
RuleServiceTarget current_rule_target();

// Writes the agent's bootstrap file after the default rules (the workspace's TAMSK.MD). Installed
// once by whoever owns that file; without one the step is skipped with a warning.
using BootstrapWriter = std::function<common::Status()>;
void set_bootstrap_writer(BootstrapWriter writer);

// Toggle id -> enabled, as the user left them.
using ToggleStates = std::map<std::string, bool>;

// The enabled state of every "toggle-" rule in a rule list.
ToggleStates toggle_states_of(const common::Json& rules);

// The 28 rules in the order they are sent. Toggles named in `keep` keep that enabled state.
std::vector<common::Json> default_rule_set(const std::string& workspace_path,
                                           const std::string& dravimor_root,
                                           const ToggleStates& keep = {});

// The balanced preset, the default rule set and the bootstrap file. {"ok": true} once the token
// is known; "Velmoran service not configured yet" when it is not. Toggles already stored keep
// their enabled state.
common::Result<common::Json> apply_fresh_install_defaults(const RuleServiceTarget& target);
common::Result<common::Json> apply_fresh_install_defaults();
// The same with the toggle states given (the reset reads them before it deletes the rules).
common::Result<common::Json> apply_default_rule_set(const RuleServiceTarget& target,
                                                    const ToggleStates& keep);

struct PrecedenceMigration {
  int updated = 0;
  int not_found = 0;
  int failed = 0;  // transport errors and refusals
};
// Brings the known default and preset rules to precedence 550 / 500. Never fails; an empty
// token sends nothing.
PrecedenceMigration migrate_rule_precedences_v2(const base::VelmoranConnection& connection);
PrecedenceMigration migrate_rule_precedences_v2();

// "velmoran" or "full_dravimor"; outcome dropped.
void set_velmoran_mode(const base::VelmoranConnection& connection, const std::string& mode);
void set_velmoran_mode(const std::string& mode);

// StaleRulesReport, or "Velmoran service not configured" / "Failed to list rules: ..." /
// "Parse error: ...".
common::Result<common::Json> check_stale_rules(const RuleServiceTarget& target);
common::Result<common::Json> check_stale_rules();

// StaleRulesRemapReport {active_workspace_root, deleted_count, remapped_count, disabled_count,
// disabled_rules}; counters count what the service accepted.
common::Result<common::Json> remap_stale_rules(const RuleServiceTarget& target);
common::Result<common::Json> remap_stale_rules();

// Deletes every rule and active grant, sets the online mode offline and applies the default
// rule set, keeping the user's toggles. Nothing is deleted unless both lists were read.
common::Result<common::Json> reset_to_defaults(const RuleServiceTarget& target);
common::Result<common::Json> reset_to_defaults();

// The StaleRulesReport of a rule list for the agent home (the check without its request).
common::Json stale_rules_report(const common::Json& rules, const std::filesystem::path& agent_home);

// The path forms the stale-rule check compares (exposed for tests).
std::string root_compare_form(const std::string& path_text);
std::string glob_root(const std::string& path_glob);

}  // namespace commands::security
