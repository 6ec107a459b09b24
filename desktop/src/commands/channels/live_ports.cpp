/*
 * Binds the channel commands' Ports to the running application. The calls it fills forward to
 * gateway supervision, the agent config vault, or setup's discovery of node and npm. The gateway
 * and event calls capture `app` by reference, so the returned Ports must not outlive that
 * application object.
 */
#include <cstdlib>

#include "app/app_handle.h"
#include "commands/agent_config/normalize.h"
#include "commands/agent_config/vault.h"
#include "commands/channels/ports.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/gateway_probes.h"
#include "commands/gateway/gateway_state.h"
#include "commands/gateway/service_connection.h"
#include "commands/gateway/supervision_clock.h"
#include "commands/setup/node_discovery.h"
#include "common/velmoran_config.h"

namespace channels {

namespace gw = commands::gateway;

namespace {

// Keeps only the failure of a start or restart. The boolean success value is dropped, so any
// successful result becomes an empty Status.
common::Status as_status(const common::Result<bool>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

Ports live_ports(app::App& app) {
  Ports p;
  p.gateway_healthy = [] { return gw::gateway_health_ok(); };
  p.restart_gateway = [&app] { return as_status(gw::restart_gateway(app)); };
  p.start_gateway = [&app] { return as_status(gw::start_gateway(app)); };
  p.gateway_log_tail = [](std::size_t n) { return gw::gateway_log_last_lines(n); };
  p.gateway_started_at = [] { return gw::gateway_started_at(); };
  p.vault_written_at = [] { return agent_config::vault_written_at(); };
  p.sync_gateway_auth_token = [] { agent_config::sync_gateway_auth_token(); };
  p.pause = [](std::chrono::milliseconds d) { gw::pause(d); };
  // The result of emitting is discarded, so callers never see an emit failure.
  p.emit = [&app](std::string_view event, const common::Json& payload) {
    (void)app.emit(event, payload);
  };
  // Built fresh on every call. The plugin token is read from the config file and is empty when
  // that file cannot be loaded. NO_PROXY is passed on only when it is set in the environment.
  p.agent_child_env = [] {
    auto config = common::load_velmoran_config(gw::velmoran_config_path());
    const char* no_proxy = std::getenv("NO_PROXY");
    return gw::gateway_environment(
        gw::load_velmoran_config().url, config ? config->plugin_token : std::string(),
        gw::gateway_no_proxy(no_proxy ? std::optional<std::string>(no_proxy) : std::nullopt),
        agent_config::vault_env_vars());
  };
  // No node found maps to nullopt; a found path is handed over as a string. npm below is returned
  // as a string in every case.
  p.locate_node = []() -> std::optional<std::string> {
    auto node = commands::setup::locate_node();
    if (!node) return std::nullopt;
    return node->string();
  };
  p.locate_npm = [] { return commands::setup::locate_npm().string(); };
  return p;
}

}  // namespace channels
