/*
 * Builds what children of the app get from the vault. Vault entries pass through the vault name
 * check, and the app's fixed variables are appended after them. child_environment then removes a
 * fixed list of names from both the set and the inherited side.
 */
#include "base/child_env.h"

#include <algorithm>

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
      // The session entry is expected to be left out, so only other refused names are logged.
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

ChildEnvironment child_environment(EnvVars additions) {
  ChildEnvironment out;
  out.unset = {"VELMORAN_TOKEN",
               "VELMORAN_CONFIG",
               "VELMORAN_DB_PATH",
               "VELMORAN_PORT",
               "QUENMARLE_TIME_SCALE",
               "SUPABASE_SESSION",
               "DBUS_SESSION_BUS_ADDRESS",
               "DISPLAY",
               "WAYLAND_DISPLAY",
               "XAUTHORITY",
               "SSH_AUTH_SOCK"};
  // An addition named in unset is dropped, so it cannot bring that variable back.
  std::erase_if(additions, [&](const auto& entry) {
    return std::find(out.unset.begin(), out.unset.end(), entry.first) != out.unset.end();
  });
  out.set = std::move(additions);
  return out;
}

}  // namespace base
