// The five corrections of "Run Security Fix" and the plugin-entry writer it uses.
#pragma once

#include <functional>

#include "commands/security/service_client.h"
#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::security {

// Replaces the agent configuration's `plugins` with the enforcement plugin's load path, its
// entry (enabled, the service's endpoint, fail-closed) and the plugin allow-list, and stamps
// meta.lastTouchedVersion. Only the endpoint reaches the file, never a token.
common::Status write_plugin_config_entry(app::App& app, const VelmoranConnection& connection);

// What the fix hands over to the gateway supervision; tests replace it.
struct SecurityFixSteps {
  std::function<common::Result<common::Json>(app::App&)> repair_device_token;
};
SecurityFixSteps default_security_fix_steps();

// SecurityFixReport, or the mode-gate error when advanced mode is off.
common::Result<common::Json> run_security_fix(app::App& app, const SecurityFixSteps& steps);
common::Result<common::Json> run_security_fix(app::App& app);

}  // namespace commands::security
