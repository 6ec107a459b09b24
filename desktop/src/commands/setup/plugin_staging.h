// The enforcement plugin inside the agent platform: where it is staged, whether it is in
// place and enabled, and copying the shipped plugin there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app {
class App;
}

namespace commands::setup {

std::filesystem::path plugin_extension_dir();

struct PluginCheck {
  bool files_present = false;
  bool ok = false;  // files present and the entry enabled
  std::string message;
};
PluginCheck plugin_installed_and_enabled();

// The plugin shipped with the application ("plugin" beside the executable).
std::optional<std::filesystem::path> shipped_plugin_dir();

// Copies the shipped plugin in when dist/index.js is missing or the staged version differs.
void ensure_plugin_staged(app::App& app);

}  // namespace commands::setup
