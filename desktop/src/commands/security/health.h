// The health checklist of the guarded agent and the repair behind each of its buttons.
#pragma once

#include <functional>

#include <string>

#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::security {

// {gateway_mode, gateway_token, plugin_hook, provider_config, service_running, vault_access,
// velmoran_plugin}; never fails.
common::Json system_health_check();

// {message, repaired}; "Unknown component: <id>" for an id without a repair. `repaired` is true
// only when a check made after the repair shows it took effect.
// A changed gateway token takes effect only after a restart of a running gateway:
// `restart_gateway` does it (the composition root binds the gateway subsystem's restart).
using GatewayRestart = std::function<common::Status(app::App&)>;
common::Result<common::Json> repair_system_component(app::App& app, const std::string& component,
                                                     const GatewayRestart& restart_gateway = {});

}  // namespace commands::security
