/*
 * Lets every gateway start go on: nothing here refuses one.
 */
#include "commands/gateway/start_gate.h"

namespace commands::gateway {

common::Status may_start_gateway(app::App& /*app*/) {
  return {};
}

}  // namespace commands::gateway
