/*
 * Connects the app-level seams to the gateway command layer. startup_task and
 * cleanup_legacy_vault_seeds do nothing here; the others forward unchanged.
 */
#include "app/seams.h"

#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/gateway_state.h"
#include "commands/gateway/port_tools.h"
#include "commands/gateway/service_supervisor.h"

namespace app {

// The gateway, service, vault and start-up subsystems replace these bodies as they land.

void startup_task(App&) {}

void cleanup_legacy_vault_seeds() {}

bool kill_gateway_child(const std::function<void()>& announce) {
  return commands::gateway::kill_gateway_child(announce);
}

bool kill_service_child(const std::function<void()>& announce) {
  return commands::gateway::kill_service_child(announce);
}

// Gives the pid field of the lookup's result, or nullopt when the lookup yields nothing.
std::optional<std::string> find_port_listener(std::uint16_t port) {
  auto listener = commands::gateway::find_port_listeners(port);
  if (!listener) return std::nullopt;
  return listener->pid;
}

void stop_gateway_only(App& app) {
  commands::gateway::stop_gateway_only(app);
}

}  // namespace app
