#pragma once

namespace app {
class CommandTable;
}

namespace commands {

// The native commands of the policy-service and gateway supervision.
void register_gateway_commands(app::CommandTable& table);

}  // namespace commands
