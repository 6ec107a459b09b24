// A running gateway reads its own token, the plugin token and the service's address only when
// it starts: once one of them changed, it goes on with the old one until it is restarted.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.h"

namespace base {

// The gateway subsystem's restart, as the composition root binds it.
using GatewayRestart = std::function<common::Status()>;

// When `changed` and a gateway answers: logs "<who>: <what> changed — restarting gateway" and
// restarts it. True once it was restarted; false when there was nothing to do.
common::Result<bool> restart_gateway_after_change(std::string_view who, std::string_view what,
                                                  bool changed, const GatewayRestart& restart);

}  // namespace base
