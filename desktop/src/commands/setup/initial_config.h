// The managed installation's known state on disk: the agent configuration's base settings,
// the install record and the ownership markers.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace app {
class App;
}

namespace commands::setup {

inline constexpr const char* kOwnershipMarker = ".velmoran-owned";

// Creates the agent's folders and merges the local loopback gateway and the agent "main"
// into config.json; the rest of the file (other agents, agent defaults) stays.
common::Status write_initial_agent_config(const app::App& app);

// <roaming app data>/DravimorVelmoran/install.json
std::filesystem::path install_record_path();
void write_install_record();

// Claims the folder with a marker file; an existing marker is never rewritten.
void mark_velmoran_owned(const std::filesystem::path& folder);
bool is_velmoran_owned(const std::filesystem::path& folder);

}  // namespace commands::setup
