/*
 * Keeps the native commands in a map keyed by exact name and fills it at start-up, with each
 * subsystem registering its own commands, some with the ports they need. Registering a name twice
 * aborts, so a clash shows at launch instead of one command silently replacing another. find
 * returns a pointer into the map, which stays valid across later insertions because std::map does
 * not move its entries.
 */
#include "app/command_table.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/subsystem_ports.h"
#include "commands/agent_config/agent_config_commands.h"
#include "commands/backup/backup_commands.h"
#include "commands/channels/channel_commands.h"
#include "commands/desktop_integration/desktop_integration_commands.h"
#include "commands/gateway/gateway_commands.h"
#include "commands/logs/log_commands.h"
#include "commands/memory/memory_commands.h"
#include "commands/overlays/overlay_commands.h"
#include "commands/security/security_commands.h"
#include "commands/setup/setup_commands.h"
#include "commands/providers/provider_commands.h"

namespace app {

void CommandTable::add(CommandDescriptor descriptor) {
  // The name is copied out first because the descriptor is moved into the map and is needed
  // afterwards for the message.
  auto name = descriptor.name;
  if (!commands_.emplace(name, std::move(descriptor)).second) {
    std::fprintf(stderr, "command table: \"%s\" is registered twice\n", name.c_str());
    std::abort();
  }
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  // The map orders keys with std::less, so names come out in byte order.
  for (const auto& [name, descriptor] : commands_) out.push_back(name);
  return out;
}

const CommandDescriptor* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

CommandTable build_command_table() {
  CommandTable table;
  commands::register_desktop_integration_commands(table, desktop_integration_ports());
  commands::register_gateway_commands(table);
  commands::register_agent_config_commands(table, agent_config_ports());
  commands::register_security_commands(table, security_ports());
  commands::register_setup_commands(table, setup_ports());
  commands::overlays::register_overlay_commands(table);
  commands::logs::register_log_commands(table);
  commands::memory::register_memory_commands(table);
  commands::backup::register_backup_commands(table, backup_ports());
  channels::register_channel_commands(table, channel_ports());
  commands::register_provider_commands(table, provider_ports());
  // Later subsystems register theirs here.
  const char* e2e = std::getenv("QUENMARLE_E2E");
  // Test-only commands are added only when the variable is exactly 1; values such as true or 01
  // leave them out.
  if (e2e && std::string_view(e2e) == "1") commands::register_e2e_commands(table);
  return table;
}

}  // namespace app
