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
  std::filesystem::path agent_home;
  std::filesystem::path workspace;
  std::filesystem::path state_dir;
  std::filesystem::path cli_dir;        // where npm installs the CLI (<agent home>/cli)
  std::filesystem::path data_dir;       // the service's and the app's data: covered
  std::filesystem::path logs_dir;       // covered
  std::filesystem::path plugin_source;  // the staged plugin, outside the agent's home
  std::filesystem::path plugin_mount;   // where every sandbox sees it, inside the data cover
  std::filesystem::path npm_cache;      // the app's own npm cache, inside the data folder
  // Folders that enabled allow or prompt rules for writes or exec name.
  std::vector<std::filesystem::path> rule_folders;
  // Writes allowed everywhere (Full Autonomy's "**", full agent mode): the home is writable
  // except the protected set.
  bool write_everywhere = false;
  // Also read-only in every mode: the app's install folder, node and npm.
  std::vector<std::filesystem::path> app_folders;
  std::optional<std::filesystem::path> xauthority;
};

// Paths under the home that stay read-only wherever the agent may write: shell and session
// start-up files, folders of programs that start by themselves or are found on PATH. Those
// under ".config" lie in the configuration folder when it is elsewhere.
const std::vector<std::filesystem::path>& protected_home_paths();

// Files of the protected set that are never created to protect them: bash would then skip
// ~/.profile.
bool never_create(const std::filesystem::path& relative);

// The binds, covers and inner mounts of a sandbox for `input` (bwrap and seccomp unset).
platform::SandboxSpec sandbox_layout(const LayoutInput& input);

// A path of the protected set as it lies for `input`.
std::filesystem::path protected_path(const LayoutInput& input,
                                     const std::filesystem::path& relative);

// Makes the protected paths that lie in a writable folder exist, so they can be bound: folders
// 0700, files empty 0600; never the ones never_create names.
void make_protected_mount_points(const LayoutInput& input);

}  // namespace base
