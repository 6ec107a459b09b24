#include "app/subsystem_ports.h"

#include "app/app_handle.h"
#include "app/webview_hooks.h"
#include "base/agent_platform/agent_paths.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/repairs.h"
#include "commands/security/policy_rules.h"
#include "commands/setup/version_check.h"

namespace app {

commands::AgentConfigPorts agent_config_ports() {
  return {[](const std::string& mode) { commands::security::set_velmoran_mode(mode); },
          [](App& app) -> common::Status {
            auto restarted = commands::gateway::restart_gateway(app);
            if (!restarted) return restarted.error();
            return {};
          }};
}

commands::DesktopIntegrationPorts desktop_integration_ports() {
  return {[] { cleanup_on_exit(); }, [](App& app) { restart_app(app); }};
}

commands::SecurityPorts security_ports() {
  return {{[](App& app) { return commands::gateway::repair_device_token(app); }},
          [] { return commands::setup::version_consistency_check(); }};
}

commands::SetupPorts setup_ports() {
  namespace security = commands::security;
  auto apply = []() -> common::Result<commands::setup::AppliedDefaultRules> {
    auto target = security::current_rule_target();
    auto applied = security::apply_fresh_install_defaults(target);
    if (!applied) return applied.error();
    commands::setup::AppliedDefaultRules out{std::move(*applied), {}};
    auto home = base::path_text(target.agent_home);
    for (const auto& rule : security::default_rule_set(home + "/workspace", home)) {
      if (rule.is_object() && rule.contains("id") && rule["id"].is_string()) {
        out.ids.push_back(rule["id"].get<std::string>());
      }
    }
    return out;
  };
  return {apply, [](App& app) { commands::gateway::stop_gateway(app); }};
}

}  // namespace app
