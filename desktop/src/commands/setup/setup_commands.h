#pragma once

namespace app {
class CommandTable;
}

namespace commands {

// First-run setup, its status and the licence agreement, existing and legacy installations,
// updates of the agent platform, the version check and the data clean-up.
void register_setup_commands(app::CommandTable& table);

}  // namespace commands
