/*
 * Resolves the agent's workspace as a fixed child folder of the agent home directory.
 */
#include "commands/memory/workspace.h"

#include "commands/agent_config/paths.h"

namespace commands::memory {

std::filesystem::path workspace_dir() {
  return agent_config::agent_home_dir() / "workspace";
}

}  // namespace commands::memory
