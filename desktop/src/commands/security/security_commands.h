#pragma once

namespace app {
class CommandTable;
}

namespace commands {

// The rule, health, repair, security-fix and audit commands.
void register_security_commands(app::CommandTable& table);

}  // namespace commands
