// The Memory screen's commands, the inbox import and the workspace bootstrap commands.
#pragma once

namespace app {
class CommandTable;
}

namespace commands::memory {

void register_memory_commands(app::CommandTable& table);

}  // namespace commands::memory
