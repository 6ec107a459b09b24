// The two roads from the vault into the agent platform's own files.
#include <array>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault.h"
#include "base/logging.h"

namespace base {

namespace fs = std::filesystem;

namespace {

struct ProviderRow {
  std::string_view env_var;
  std::string_view provider;
};
// The three model providers whose keys become auth profiles, each stored under
// "<provider>:default".
constexpr std::array<ProviderRow, 3> kProviders = {{{"OPENAI_API_KEY", "openai-codex"},
                                                    {"ANTHROPIC_API_KEY", "anthropic"},
                                                    {"GOOGLE_API_KEY", "google"}}};

// Profiles are read from the first path when it can be read, and the same text is then written to
// both.
std::array<fs::path, 2> auth_profile_paths() {
  return {agent_state_dir() / "agents" / "main" / "agent" / "auth-profiles.json",
          agent_home_dir() / ".dravimor" / "agents" / "main" / "agent" / "auth-profiles.json"};
}

}  // namespace

void inject_vault_env_to_config() {
  auto vault = read_vault().entries;
  if (vault.empty()) return;
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    // A missing, unreadable or non-object config, or one without an env object, is left as it is.
    if (file.state != ReadState::Ok || !file.doc.is_object()) return ConfigWrite::Keep;
    Json* env = find_member(file.doc, "env");
    if (!env || !env->is_object()) return ConfigWrite::Keep;
    // Only our own copies go: a value the user set there differs from the vault's.
    bool changed = false;
    for (const auto& e : vault) {
      // Empty vault values are skipped so that an empty string the user set in env is not taken
      // for a copy.
      if (e.value.empty()) continue;
      auto it = env->find(e.env_var);
      if (it != env->end() && it->is_string() && it->get_ref<const std::string&>() == e.value) {
        env->erase(it);
        changed = true;
      }
    }
    return changed ? ConfigWrite::Doc : ConfigWrite::Keep;
  });
  if (!updated) {
    log()->warn("inject_vault_env_to_config: write failed: {}",
                common::chained_text(updated.error()));
    return;
  }
  // Keep here means no matching copy was found, so there is nothing to report.
  if (*updated == ConfigWrite::Keep) return;
  log()->info(
      "inject_vault_env_to_config: removed vault values from config.json env (the gateway gets "
      "them through its environment)");
}

void sync_vault_to_auth_profiles() {
  auto vault = read_vault().entries;
  if (vault.empty()) return;
  const auto paths = auth_profile_paths();
  Json doc = {{"profiles", Json::object()}};
  auto first = read_json_file(paths[0]);
  // Falls back to the home copy only when the state copy is missing or unreadable; when neither
  // reads, the profiles start from an empty object.
  auto read = first.state == ReadState::Missing || first.state == ReadState::Unreadable
                  ? read_json_file(paths[1])
                  : std::move(first);
  if (read.state == ReadState::Ok) {
    // A file that reads but is not a JSON object is left alone, and nothing is written.
    if (!read.doc.is_object()) return;
    doc = std::move(read.doc);
  }
  Json* profiles = object_member(doc, "profiles");
  if (!profiles) return;
  int updated = 0;
  for (const auto& e : vault) {
    for (const auto& row : kProviders) {
      if (e.env_var != row.env_var || e.value.empty()) continue;
      // The profile below replaces the old one whole, dropping any other fields it held.
      const std::string id = std::string(row.provider) + ":default";
      const Json* existing = find_member(*profiles, id);
      // A sign-in outranks a saved key: the key dialog promises chat keeps using it.
      const Json* type = existing ? find_member(*existing, "type") : nullptr;
      if (type && type->is_string() && *type == "oauth") continue;
      const Json* key = existing ? find_member(*existing, "key") : nullptr;
      // An existing profile with this exact key is not counted, so an unchanged vault writes no
      // file.
      if (key && key->is_string() && key->get_ref<const std::string&>() == e.value) continue;
      (*profiles)[id] = {{"key", e.value},
                         {"provider", row.provider},
                         {"source", "velmoran_vault"},
                         {"type", "api_key"}};
      ++updated;
    }
  }
  if (updated == 0) return;
  const std::string text = common::to_pretty(doc);
  // Each path is written on its own; a failure on one is logged and does not stop the other.
  for (const auto& p : paths) {
    if (auto written = write_agent_file(p, text, 0600); !written) {
      log()->warn("sync_vault_to_auth_profiles: write failed for {}: {}", p.string(),
                  common::chained_text(written.error()));
    } else {
      log()->info("sync_vault_to_auth_profiles: synced {} provider(s) to {}", updated, p.string());
    }
  }
}

}  // namespace base
