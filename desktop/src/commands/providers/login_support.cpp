#include "commands/providers/login_support.h"

#include <filesystem>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/logging.h"

namespace commands::providers {

void clear_stale_gateway_state(std::string_view routine) {
  const auto gateway = base::agent_state_dir() / "gateway";
  for (const char* name : {"tokens", "devices"}) {
    const auto folder = gateway / name;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) continue;
    log()->info("{}: clearing stale {}", routine, folder.string());
    std::filesystem::remove_all(folder, ec);
  }
}

std::optional<int> wait_until_healthy(const GatewayPorts& ports) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    ports.pause(std::chrono::milliseconds(500));
    if (ports.healthy()) return attempt * 500;
  }
  return std::nullopt;
}

void prepare_agent_config() {
  base::normalize_dravimor_config();
  base::sync_gateway_auth_token();
  base::inject_vault_env_to_config();
}

}  // namespace commands::providers
