#include "commands/agent_config/agent_config_commands.h"

#include <mutex>
#include <thread>

#include "app/command_table.h"
#include "commands/agent_config/logging.h"
#include "commands/agent_config/vault.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/service_connection.h"
#include "commands/security/enforcement.h"
#include "commands/security/policy_rules.h"

namespace commands {

using app::Exec;

namespace {

// The front end keeps its own cloud-account session here and reads it back whole.
constexpr std::string_view kSessionEntry = "SUPABASE_SESSION";

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

agent_config::AdvancedModeHooks& installed_hooks() {
  static agent_config::AdvancedModeHooks hooks;
  return hooks;
}

agent_config::AdvancedModeHooks current_hooks(app::App& app) {
  agent_config::AdvancedModeHooks hooks;
  {
    std::lock_guard lock(hooks_mutex());
    hooks = installed_hooks();
  }
  if (!hooks.set_service_mode) {
    hooks.set_service_mode = [](const std::string& mode) { security::set_velmoran_mode(mode); };
  }
  if (!hooks.restart_gateway) {
    hooks.restart_gateway = [&app]() -> common::Status {
      auto restarted = gateway::restart_gateway(app);
      if (!restarted) return restarted.error();
      return {};
    };
  }
  if (!hooks.verify_enforcement) {
    hooks.verify_enforcement = [] { return security::to_json(security::verify_velmoran_loaded()); };
  }
  if (!hooks.settle) hooks.settle = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
  return hooks;
}

}  // namespace

void install_advanced_mode_hooks(agent_config::AdvancedModeHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed_hooks() = std::move(hooks);
}

void register_agent_config_commands(app::CommandTable& table) {
  table.add("get_advanced_mode", Exec::Async, [] { return agent_config::advanced_mode_enabled(); });
  table.add(
      "set_advanced_mode", Exec::Async,
      [](std::reference_wrapper<app::App> app, bool enabled) {
        return agent_config::set_advanced_mode(enabled, current_hooks(app.get()));
      },
      app::AppArg{}, app::Flag{"enabled"});
  table.add("list_vault_entries", Exec::Sync, [] { return agent_config::list_vault_entries(); });
  table.add(
      "save_vault_entry", Exec::Sync,
      [](const std::string& env_var, const std::string& value, std::optional<std::string> label) {
        return agent_config::save_vault_entry(env_var, value, std::move(label));
      },
      app::Text{"envVar"}, app::Text{"value"}, app::OptText{"label"});
  table.add(
      "delete_vault_entry", Exec::Sync,
      [](const std::string& env_var) { return agent_config::delete_vault_entry(env_var); },
      app::Text{"envVar"});
  // Pages see a masked value: the stored secret stays with native code. The session the front
  // end saved for itself is the one value it gets back whole.
  table.add(
      "get_vault_value", Exec::Sync,
      [](const std::string& env_var) {
        std::string value = agent_config::get_vault_value(env_var);
        return env_var == kSessionEntry ? value : agent_config::masked_value(value);
      },
      app::Text{"envVar"});
}

}  // namespace commands
