// The health checklist of the guarded agent and the repair behind each of its buttons.
#pragma once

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
common::Result<common::Json> repair_system_component(app::App& app, const std::string& component);

}  // namespace commands::security
