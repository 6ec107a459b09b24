#include "commands/gateway/start_gate.h"

#include "commands/gateway/kill_switch_gate.h"

namespace commands::gateway {

common::Status may_start_gateway(app::App& /*app*/) {
  // Full agent mode has no plugin to ask the service: a kill switch that is on keeps the
  // gateway stopped.
  return kill_switch_allows_start();
}

}  // namespace commands::gateway
