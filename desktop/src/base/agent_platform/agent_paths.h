// Where the managed installation of the agent platform lives. Nothing is cached: every call
// looks at the folders and the disk again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace base {

// "DravimorVelmoran/dravimor" under the roaming application-data folder.
std::filesystem::path agent_home_dir();
std::filesystem::path agent_state_dir();    // <home>/state
std::filesystem::path agent_config_path();  // <home>/config.json
// The home as text (invalid characters replaced): the value of DRAVIMOR_HOME.
std::string agent_home_string();

// The CLI launcher npm puts in `cli/node_modules/.bin`, and the package's entry module.
std::filesystem::path cli_shim_path();
std::filesystem::path cli_entry_module_path();

// The launcher when the managed CLI counts as installed (launcher and entry module present).
std::optional<std::filesystem::path> managed_dravimor_cmd();

// A path as text for a child's environment or a log line, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace base
