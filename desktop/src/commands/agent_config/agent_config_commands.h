#pragma once

#include <functional>
#include <string>

#include "base/agent_platform/advanced_mode.h"
#include "common/result.h"

namespace app {
class App;
class CommandTable;
}  // namespace app

namespace commands {

// What switching advanced mode uses of the rules and supervision subsystems; the composition
// root fills it.
struct AgentConfigPorts {
  std::function<void(const std::string& mode)> set_service_mode;
  std::function<common::Status(app::App&)> restart_gateway;
};

// get_advanced_mode, set_advanced_mode and the four vault commands.
void register_agent_config_commands(app::CommandTable& table, const AgentConfigPorts& ports);

// Test seam: replaces what switching advanced mode uses of the supervision and security
// subsystems (the service's mode, the gateway restart, the enforcement check, the pause).
// Members left empty use the real ones.
void install_advanced_mode_hooks(base::AdvancedModeHooks hooks);

}  // namespace commands
