// Bearer-token check. The admin token opens every protected route; the plugin token (agent
// side) opens only the routes the enforcement plugin needs.
#pragma once

#include "common/velmoran_config.h"
#include "velmoran/service/http_types.h"

namespace velmoran::service {

enum class TokenScope { AdminOnly, AdminOrPlugin };

// True when the first Authorization header is visible ASCII (or TAB) and equals "Bearer "
// followed by an accepted, non-empty token. Constant-time in the token bytes.
bool check_bearer_token(const HttpRequest& request, const common::VelmoranConfig& config,
                        TokenScope scope);

}  // namespace velmoran::service
