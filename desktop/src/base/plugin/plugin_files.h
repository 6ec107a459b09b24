// The enforcement plugin inside the agent platform: where it is staged, whether it is in
// place and enabled, and copying the shipped plugin there.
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

namespace base {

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

// Copies the shipped plugin into `target` and swaps it in whole; `with_ui_hints` and
// `write_index_ts` are the setup step's extras.
common::Status stage_plugin(const std::filesystem::path& source,
                            const std::filesystem::path& target, bool with_ui_hints,
                            bool write_index_ts);

// The candidate folders as one text, for messages.
std::string plugin_candidates_text();

}  // namespace base
