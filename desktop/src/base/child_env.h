// The one filter between the vault (and the app's inherited environment) and every child the
// app starts: the agent's gateway, its CLI, the logins.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/agent_platform/vault_entry.h"

namespace base {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Whether a vault entry of this name may reach a child: not a name check_vault_name refuses
// (an older vault file may hold DRAVIMOR_*, VELMORAN_*, LD_*, PATH, NODE_OPTIONS, ...), and
// not the front end's own session.
bool vault_name_reaches_children(std::string_view name);

// The variables a child gets from the vault, in vault order; refused names are left out and
// logged by name only.
EnvVars child_env_from_vault(const std::vector<VaultEntry>& vault);

// `fixed` (the app's own set-up of the child) after the vault's variables, so that it always
// wins over an entry of the same name.
EnvVars child_env(const std::vector<VaultEntry>& vault, const EnvVars& fixed);

// What a program the app runs for the agent platform gets on top of the app's environment.
struct ChildEnvironment {
  EnvVars set;
  std::vector<std::string> unset;
};

// `additions` on the app's environment, less what no child may inherit (overrides of the
// policy service's settings, the app's test clock, the front end's session) and the user's
// session (an X client could click "Allow" in the approval overlay; the session bus starts
// anything unconfined), which no addition brings back either.
ChildEnvironment child_environment(EnvVars additions);

}  // namespace base
