// The five corrections of "Run Security Fix".
#pragma once

#include <functional>

#include "commands/security/service_client.h"
#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::security {

// What the fix hands over to the gateway supervision; tests replace it.
struct SecurityFixSteps {
  std::function<common::Result<common::Json>(app::App&)> repair_device_token;
};
SecurityFixSteps default_security_fix_steps();

// SecurityFixReport, or the mode-gate error when advanced mode is off.
common::Result<common::Json> run_security_fix(app::App& app, const SecurityFixSteps& steps);
common::Result<common::Json> run_security_fix(app::App& app);

}  // namespace commands::security
