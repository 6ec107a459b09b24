#pragma once

#include "commands/agent_config/advanced_mode.h"

namespace app {
class CommandTable;
}

namespace commands {

// get_advanced_mode, set_advanced_mode and the four vault commands.
void register_agent_config_commands(app::CommandTable& table);

// Test seam: replaces what switching advanced mode uses of the supervision and security
// subsystems (the service's mode, the gateway restart, the enforcement check, the pause).
// Members left empty use the real ones.
void install_advanced_mode_hooks(agent_config::AdvancedModeHooks hooks);

}  // namespace commands
