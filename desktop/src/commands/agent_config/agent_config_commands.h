#pragma once

#include "commands/agent_config/advanced_mode.h"

namespace app {
class CommandTable;
}

namespace commands {

// get_advanced_mode, set_advanced_mode and the four vault commands.
void register_agent_config_commands(app::CommandTable& table);

// The supervision and security subsystems supply what switching advanced mode needs of them
// (the service's mode, the gateway restart, the enforcement check); until they do, those
// steps are skipped with a log line.
void install_advanced_mode_hooks(agent_config::AdvancedModeHooks hooks);

}  // namespace commands
