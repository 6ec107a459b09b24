#include "app/command_table.h"

#include <cstdlib>
#include <string_view>

#include "commands/agent_config/agent_config_commands.h"
#include "commands/gateway/gateway_commands.h"
#include "commands/security/security_commands.h"
#include "commands/memory/log_commands.h"
#include "commands/setup/setup_commands.h"
#include "commands/overlays/overlay_commands.h"
#include "commands/providers/provider_commands.h"
#include "commands/shell/shell_commands.h"

namespace app {

bool CommandTable::add(CommandDescriptor descriptor) {
  auto name = descriptor.name;
  return commands_.emplace(std::move(name), std::move(descriptor)).second;
}

const CommandDescriptor* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

CommandTable build_command_table() {
  CommandTable table;
  commands::register_shell_commands(table);
  commands::register_gateway_commands(table);
  commands::register_agent_config_commands(table);
  commands::register_security_commands(table);
  commands::register_setup_commands(table);
  commands::overlays::register_overlay_commands(table);
  commands::memory::register_log_commands(table);
  commands::register_provider_commands(table);
  // Later subsystems register theirs here.
  const char* e2e = std::getenv("QUENMARLE_E2E");
  if (e2e && std::string_view(e2e) == "1") commands::register_e2e_commands(table);
  return table;
}

}  // namespace app
