// The enforcement plugin inside the agent platform: where it is staged, whether it is in
// place and enabled, copying the shipped plugin there and registering it in config.json.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace app {
class App;
}

namespace commands::gateway {
struct VelmoranConnection;
}

namespace commands::setup {

inline constexpr const char* kPluginId = "dravimor-velmoran";

std::filesystem::path plugin_extension_dir();

struct PluginCheck {
  bool files_present = false;
  bool ok = false;  // files present and the entry enabled
  std::string message;
};
PluginCheck plugin_installed_and_enabled();

// Where the shipped plugin is looked for, in order of preference.
std::vector<std::filesystem::path> plugin_source_candidates();
// The first candidate holding dist/index.js (dist layout) or index.js (flat layout).
std::optional<std::filesystem::path> shipped_plugin_dir();

// Copies `from` into `to` (created), leaving out "node_modules" and names beginning with "."
// at any depth; the first failure stops it.
common::Status copy_dir_recursive(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// BLAKE3 digest of every file under `root` by relative path, with the copy's exclusions.
std::map<std::string, std::string> tree_digests(const std::filesystem::path& root);

// Re-stages when the entry module is missing, the version differs or the staged files'
// digests differ from the shipped ones. Never fails; logs what it did.
void ensure_plugin_staged(const app::App& app);

// The setup step: stages the plugin (always), then has the agent CLI find it and registers
// it in config.json. Fails on any file operation or a failed registration.
common::Status install_velmoran_plugin(app::App& app);

// Merges the plugin's registration into config.json: its entry, allow-list member and load
// paths are set; other plugins' entries, allow-list members and paths stay.
common::Status write_plugin_config_entry(const app::App& app,
                                         const gateway::VelmoranConnection& connection);

}  // namespace commands::setup
