// The plugin's registration merged into the agent configuration (config.json).
#pragma once

#include "common/result.h"

namespace app {
class App;
}

namespace base {

struct VelmoranConnection;

// Merges the plugin's registration into config.json: its entry, allow-list member and load
// paths are set; other plugins' entries, allow-list members and paths stay. Says so on the
// setup screen.
common::Status write_plugin_config_entry(const app::App& app, const VelmoranConnection& connection);

}  // namespace base
