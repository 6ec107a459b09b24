// What the provider logins and the disconnect need of the gateway supervision and the page
// events, handed in by the command registration so that tests can stand in for them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::providers {

struct GatewayPorts {
  std::function<bool()> healthy;
  // A full start: refused while the watchdog blocks the gateway, canary included.
  std::function<common::Status()> start;
  std::function<common::Status()> restart;
  // Lifts the watchdog's block; only a login that delivered a credential calls it.
  std::function<void()> unblock;
  base::EventSink emit;
  // Waits of the login flows (scaled in tests).
  std::function<void(std::chrono::milliseconds)> pause;
  // How long the agent CLI's login may run.
  std::chrono::milliseconds login_limit{std::chrono::minutes(5)};
};

// Removes state/gateway/tokens and state/gateway/devices, logging "<routine>: clearing stale
// <path>" for each that existed; a link planted on the way is refused, naming it.
common::Status clear_stale_gateway_state(std::string_view routine);

// Up to 20 tries 500 ms apart; the milliseconds waited until the first healthy answer.
std::optional<int> wait_until_healthy(const GatewayPorts& ports);

// normalize_dravimor_config, sync_gateway_auth_token and inject_vault_env_to_config.
void prepare_agent_config();

}  // namespace commands::providers
