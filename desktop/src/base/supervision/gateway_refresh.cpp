#include "base/supervision/gateway_refresh.h"

#include "base/logging.h"
#include "base/ports/gateway_probes.h"

namespace base {

common::Result<bool> restart_gateway_after_change(std::string_view who, std::string_view what,
                                                  bool changed, const GatewayRestart& restart) {
  // A stopped gateway reads the new values at its next start.
  if (!changed || !restart || !gateway_health_ok()) return false;
  log()->info("{}: {} changed \u2014 restarting gateway", who, what);
  if (auto restarted = restart(); !restarted) return restarted.error();
  return true;
}

}  // namespace base
