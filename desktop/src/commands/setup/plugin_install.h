// Setup's plugin step: staging, the agent CLI's discovery of the plugin and its registration.
#pragma once

#include "common/result.h"

namespace app {
class App;
}

namespace commands::setup {

// How the step ended: the agent CLI listed the staged plugin itself, or it did not and the
// plugin was registered in config.json directly.
enum class PluginDiscovery { Discovered, RegisteredDirectly };

// The setup step: stages the plugin (always), then has the agent CLI find it and registers
// it in config.json. Fails on any file operation or a failed registration.
common::Result<PluginDiscovery> install_velmoran_plugin(app::App& app);

}  // namespace commands::setup
