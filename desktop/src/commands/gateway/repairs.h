// One-click repairs of the gateway's tokens and the dashboard link.
#pragma once

#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::gateway {

common::Result<common::Json> repair_device_token(app::App& app);
common::Result<common::Json> repair_gateway_health(app::App& app);
common::Result<common::Json> reconnect_dashboard(app::App& app);
void open_dashboard(app::App& app);

// The gateway port named in the agent configuration (gateway.port), else the default.
std::uint16_t dashboard_port();

}  // namespace commands::gateway
