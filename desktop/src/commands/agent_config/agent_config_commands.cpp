/*
 * Registers the advanced-mode and vault commands on the command table. Switching advanced mode
 * copies the hooks a test installed, under a mutex. It fills each empty hook with the real
 * behaviour: the ports' service mode and gateway restart, the enforcement check, or a two-second
 * pause. The vault commands call straight through to the vault.
 */
#include "commands/agent_config/agent_config_commands.h"

#include <mutex>
#include <thread>

#include "app/command_table.h"
#include "base/agent_platform/logging.h"
#include "base/agent_platform/vault.h"
#include "base/plugin/enforcement.h"
#include "base/service/service_connection.h"

namespace commands {

using app::Exec;

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

base::AdvancedModeHooks& installed_hooks() {
  static base::AdvancedModeHooks hooks;
  return hooks;
}

base::AdvancedModeHooks current_hooks(app::App& app, const AgentConfigPorts& ports) {
  base::AdvancedModeHooks hooks;
  {
    std::lock_guard lock(hooks_mutex());
    // The lock only guards the copy, so install_advanced_mode_hooks can replace the installed
    // hooks while a switch uses its own copy.
    hooks = installed_hooks();
  }
  if (!hooks.set_service_mode) {
    hooks.set_service_mode = ports.set_service_mode;
  }
  if (!hooks.restart_gateway) {
    // Wraps the port's restart, which takes the app, in a call with no argument that holds the app
    // by reference.
    hooks.restart_gateway = [&app, restart = ports.restart_gateway] { return restart(app); };
  }
  if (!hooks.verify_enforcement) {
    hooks.verify_enforcement = [] { return to_json(base::verify_velmoran_loaded()); };
  }
  if (!hooks.settle) hooks.settle = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
  return hooks;
}

}  // namespace

void install_advanced_mode_hooks(base::AdvancedModeHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed_hooks() = std::move(hooks);
}

void register_agent_config_commands(app::CommandTable& table, const AgentConfigPorts& ports) {
  // Exec::Async, like saving and deleting; only listing and reading vault values are Sync.
  table.add("get_advanced_mode", Exec::Async, [] { return base::advanced_mode_enabled(); });
  table.add(
      "set_advanced_mode", Exec::Async,
      [ports](std::reference_wrapper<app::App> app, bool enabled) {
        // Hooks are resolved again on each call, so hooks installed after registration still
        // apply.
        return base::set_advanced_mode(enabled, current_hooks(app.get(), ports));
      },
      app::AppArg{}, app::Flag{"enabled"});
  table.add("list_vault_entries", Exec::Sync, [] { return base::list_vault_entries(); });
  table.add(
      "save_vault_entry", Exec::Async,
      [](const std::string& env_var, const std::string& value, std::optional<std::string> label) {
        return base::save_vault_entry(env_var, value, std::move(label));
      },
      app::Text{"envVar"}, app::Text{"value"}, app::OptText{"label"});
  table.add(
      "delete_vault_entry", Exec::Async,
      [](const std::string& env_var) { return base::delete_vault_entry(env_var); },
      app::Text{"envVar"});
  // Pages see a masked value: the stored secret stays with native code. The session the front
  // end saved for itself is the one value it gets back whole.
  table.add(
      "get_vault_value", Exec::Sync,
      [](const std::string& env_var) {
        std::string value = base::get_vault_value(env_var);
        return env_var == base::kSessionEntry ? value : base::masked_value(value);
      },
      app::Text{"envVar"});
}

}  // namespace commands
