#include "base/child_env.h"

#include <cstdlib>

#include "base/agent_platform/vault.h"
#include "base/logging.h"

namespace base {

bool vault_name_reaches_children(std::string_view name) {
  return name != kSessionEntry && check_vault_name(name).ok();
}

EnvVars child_env_from_vault(const std::vector<VaultEntry>& vault) {
  EnvVars vars;
  for (const auto& e : vault) {
    if (!vault_name_reaches_children(e.env_var)) {
      if (e.env_var != kSessionEntry) {
        log()->warn("vault entry {} is not passed to the agent: its name is reserved", e.env_var);
      }
      continue;
    }
    vars.emplace_back(e.env_var, e.value);
  }
  return vars;
}

EnvVars child_env(const std::vector<VaultEntry>& vault, const EnvVars& fixed) {
  EnvVars vars = child_env_from_vault(vault);
  vars.insert(vars.end(), fixed.begin(), fixed.end());
  return vars;
}

EnvVars without_withheld(EnvVars env) {
  for (const char* name : {"VELMORAN_TOKEN", "VELMORAN_CONFIG", "VELMORAN_DB_PATH", "VELMORAN_PORT",
                           "QUENMARLE_TIME_SCALE", "SUPABASE_SESSION"}) {
    if (std::getenv(name)) env.emplace_back(name, "");
  }
  return env;
}

}  // namespace base
