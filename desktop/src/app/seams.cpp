#include "app/seams.h"

namespace app {

// The gateway, service, vault and start-up subsystems replace these bodies as they land.

void startup_task(App&) {}

void cleanup_legacy_vault_seeds() {}

bool kill_gateway_child(const std::function<void()>&) {
  return false;
}

bool kill_service_child(const std::function<void()>&) {
  return false;
}

std::optional<std::string> find_port_listener(std::uint16_t) {
  return std::nullopt;
}

void stop_gateway_only(App&) {}

}  // namespace app
