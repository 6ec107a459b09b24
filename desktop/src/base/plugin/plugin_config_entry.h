// The plugin's registration merged into the agent configuration (config.json).
#pragma once

#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace base {

struct VelmoranConnection;

// Sets the plugin's registration in a parsed config.json: its entry replaced whole (enabled as
// given), its id first in plugins.allow (other members stay), and plugins.load.paths naming
// only the staged plugin's folder, which no sandbox can change.
void set_plugin_registration(common::Json& doc, const VelmoranConnection& connection, bool enabled);

// Writes the plugin's registration into config.json. Says so on the setup screen.
common::Status write_plugin_config_entry(const app::App& app, const VelmoranConnection& connection);

// Before every gateway start: the registration set again (enabled unless in full agent mode),
// whatever config.json says by then.
common::Status pin_plugin_registration(const VelmoranConnection& connection);

}  // namespace base
