// The five corrections of "Run Security Fix".
#pragma once

#include <functional>

#include "base/service/service_client.h"
#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::security {

// What the fix hands over to the gateway supervision: filled by the composition root; tests
// replace it.
struct SecurityFixSteps {
  std::function<common::Result<common::Json>(app::App&)> repair_device_token;
};

// SecurityFixReport, or the mode-gate error when advanced mode is off.
common::Result<common::Json> run_security_fix(app::App& app, const SecurityFixSteps& steps);

}  // namespace commands::security
