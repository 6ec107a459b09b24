// The agent's workspace: the folder "workspace" in the agent platform's home.
#pragma once

#include <filesystem>

namespace commands::memory {

// Never created here.
std::filesystem::path workspace_dir();

}  // namespace commands::memory
