// What the agent may write inside its sandbox, as folders bound over themselves: the rule
// that the operating system lets it write only where its rules could let it, and never what
// the app, the plugin or the user's next login will run or trust.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/supervision/sandbox_role.h"
#include "platform/sandbox.h"

namespace base {

struct LayoutInput {
  SandboxRole role = SandboxRole::Gateway;
  std::filesystem::path home;
  std::filesystem::path config_home;  // where the ".config/..." paths of the protected set are
  // Where programs keep their settings and data (the configuration and data homes): never
  // writable, wherever they lie.
  std::vector<std::filesystem::path> settings_homes;
  std::filesystem::path agent_home;
  std::filesystem::path workspace;
  std::filesystem::path state_dir;
  std::filesystem::path cli_dir;        // where npm installs the CLI (<agent home>/cli)
  std::filesystem::path agent_cache;    // the agent's caches, bound over ~/.cache and ~/.npm
  std::filesystem::path data_dir;       // the service's and the app's data: covered
  std::filesystem::path logs_dir;       // covered
  std::filesystem::path plugin_source;  // the staged plugin, outside the agent's home
  std::filesystem::path plugin_mount;   // where every sandbox sees it, inside the data cover
  std::filesystem::path npm_cache;      // the app's own npm cache, inside the data folder
  // Folders that enabled allow or prompt rules for writes or exec name.
  std::vector<std::filesystem::path> rule_folders;
  // Folders that enabled deny rules for writes name: read-only inside the writable ones.
  std::vector<std::filesystem::path> denied_folders;
  // Writes allowed everywhere (Full Autonomy's "**", full agent mode): the entries at the
  // home's top that are not hidden are writable, but the protected set.
  bool write_everywhere = false;
  // Also read-only in every mode: the app's install folder, node and npm.
  std::vector<std::filesystem::path> app_folders;
  std::optional<std::filesystem::path> xauthority;
};

// The agent's caches inside `agent_cache`, seen at ~/.cache and ~/.npm where those exist and
// named by XDG_CACHE_HOME and npm_config_cache.
std::filesystem::path agent_xdg_cache(const std::filesystem::path& agent_cache);
std::filesystem::path agent_npm_cache(const std::filesystem::path& agent_cache);

// Paths under the home that stay read-only wherever the agent may write: shell and session
// start-up files, folders of programs that start by themselves or are found on PATH. Those
// under ".config" lie in the configuration folder when it is elsewhere. Only what exists is
// bound: nothing is made in the home to protect it.
const std::vector<std::filesystem::path>& protected_home_paths();

// The binds, covers and inner mounts of a sandbox for `input` (bwrap and seccomp unset).
platform::SandboxSpec sandbox_layout(const LayoutInput& input);

// A path of the protected set as it lies for `input`.
std::filesystem::path protected_path(const LayoutInput& input,
                                     const std::filesystem::path& relative);

}  // namespace base
