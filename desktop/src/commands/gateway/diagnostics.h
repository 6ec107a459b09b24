// Read-only reports on the gateway and on the tokens between the app, service and gateway.
#pragma once

#include "common/json.h"

namespace commands::gateway {

common::Json gateway_health_deep();
common::Json token_alignment_check();

// True when the service accepts the admin token on GET /api/status.
bool service_accepts_token();

}  // namespace commands::gateway
