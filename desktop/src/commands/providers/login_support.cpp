/*
 * Small steps the provider logins share around the gateway: clearing its stale pairing folders,
 * polling it until healthy, and readying the agent config.
 */
#include "commands/providers/login_support.h"

#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/logging.h"

namespace commands::providers {

common::Status clear_stale_gateway_state(std::string_view routine) {
  auto cleared = base::clear_gateway_pairing();
  if (!cleared) {
    log()->warn("{}: cannot clear the gateway's stale pairing: {}", routine,
                common::chained_text(cleared.error()));
    return common::caused_by("Could not clear the gateway's stale pairing", cleared.error());
  }
  for (const auto& folder : *cleared)
    log()->info("{}: clearing stale {}", routine, folder.string());
  return {};
}

std::optional<int> wait_until_healthy(const GatewayPorts& ports) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    // The pause comes before each check, so a gateway that is healthy at once yields 500, and 20
    // misses give up after about 10 s of pauses.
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
