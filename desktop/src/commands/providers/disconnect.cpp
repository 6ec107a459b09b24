/*
 * Strips one provider from everywhere the agent keeps it: the vault entry under its env var, the
 * "<provider>:default" entry of each auth profiles file, and the config's env key, auth profiles
 * and models of the provider. disconnect_provider runs these steps in that order, then restarts
 * the gateway. The file steps share a failures list, so a file that cannot be rewritten does not
 * stop the rest, and all such failures are reported together at the end.
 */
#include "commands/providers/disconnect.h"

#include <algorithm>
#include <vector>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/auth_profiles.h"
#include "commands/providers/logging.h"

namespace commands::providers {

namespace {

using base::find_member;
using common::Json;

// Rewrites one file; on failure adds "<path>: <cause>" to `failures`.
bool rewrite(const std::filesystem::path& path, const Json& doc,
             std::vector<std::string>& failures) {
  // The file is rewritten owner-only (0600), and a failure entry carries the whole cause chain.
  if (auto written = base::write_agent_file(path, common::to_pretty(doc), 0600); !written) {
    failures.push_back(path.string() + ": " + common::chained_text(written.error()));
    return false;
  }
  return true;
}

// Only the exact "<provider>:default" key goes, e.g. "anthropic:default". A file that does not
// read cleanly is skipped without adding a failure, and a file is rewritten only when the key was
// there.
void clean_auth_profiles(const std::string& provider_id, std::vector<std::string>& failures) {
  const std::string key = provider_id + ":default";
  for (const auto& path : auth_profiles_paths()) {
    auto file = base::read_json_file(path);
    if (file.state != base::ReadState::Ok) continue;
    Json* profiles = find_member(file.doc, "profiles");
    if (!profiles || !profiles->is_object() || !profiles->contains(key)) continue;
    profiles->erase(key);
    if (rewrite(path, file.doc, failures)) {
      log()->info("disconnect_provider: removed {} from {}", key, path.string());
    }
  }
}

// Whether anything of the provider was removed from `config`.
bool clean_config_doc(Json& config, const std::string& provider_id, const std::string& env_var) {
  bool changed = false;
  if (Json* env = find_member(config, "env"); env && env->is_object() && env->contains(env_var)) {
    env->erase(env_var);
    log()->info("disconnect_provider: removed {} from config.json env", env_var);
    changed = true;
  }
  Json* auth = find_member(config, "auth");
  if (Json* profiles = auth ? find_member(*auth, "profiles") : nullptr;
      profiles && profiles->is_object()) {
    // Keys are collected first and erased afterwards, since erasing while iterating items() would
    // invalidate the iteration.
    std::vector<std::string> keys;
    for (const auto& [k, v] : profiles->items()) {
      (void)v;
      // Unlike the auth profiles files, every profile of the provider goes here, e.g.
      // "openai-codex:default" and "openai-codex:work".
      if (is_provider_profile_key(k, provider_id)) keys.push_back(k);
    }
    for (const auto& k : keys) {
      profiles->erase(k);
      log()->info("disconnect_provider: removed {} from config.json auth.profiles", k);
    }
    changed = changed || !keys.empty();
  }
  Json* agents = find_member(config, "agents");
  Json* defaults = agents ? find_member(*agents, "defaults") : nullptr;
  if (Json* model = defaults ? find_member(*defaults, "model") : nullptr) {
    // The primary is emptied, not removed, and for "openai-codex" an "openai/..." primary is
    // cleared too.
    if (Json* primary = find_member(*model, "primary");
        primary && primary->is_string() &&
        is_provider_model(primary->get_ref<const std::string&>(), provider_id)) {
      *primary = "";
      log()->info("disconnect_provider: cleared {} from config.json agents.defaults.model.primary",
                  provider_id);
      changed = true;
    }
    if (Json* fallbacks = find_member(*model, "fallbacks"); fallbacks && fallbacks->is_array()) {
      const auto before = fallbacks->size();
      retain_other_provider_models(*fallbacks, provider_id);
      if (fallbacks->size() < before) {
        log()->info(
            "disconnect_provider: removed {} from config.json agents.defaults.model.fallbacks",
            provider_id);
        changed = true;
      }
    }
  }
  // Per-model entries are keyed by model reference, so for "anthropic" an entry such as
  // "anthropic/claude" is removed.
  if (Json* models = defaults ? find_member(*defaults, "models") : nullptr;
      models && models->is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : models->items()) {
      (void)v;
      if (is_provider_model(k, provider_id)) keys.push_back(k);
    }
    for (const auto& k : keys) {
      models->erase(k);
      log()->info("disconnect_provider: removed {} from config.json agents.defaults.models", k);
    }
    changed = changed || !keys.empty();
  }
  return changed;
}

void clean_config(const std::string& provider_id, const std::string& env_var,
                  std::vector<std::string>& failures) {
  auto updated =
      base::update_agent_config([&](base::JsonFile& file) -> common::Result<base::ConfigWrite> {
        // An unreadable config is left alone and not reported. Keep also leaves an unchanged file
        // unwritten; only Doc makes update_agent_config write.
        if (file.state != base::ReadState::Ok) return base::ConfigWrite::Keep;
        return clean_config_doc(file.doc, provider_id, env_var) ? base::ConfigWrite::Doc
                                                                : base::ConfigWrite::Keep;
      });
  if (!updated) {
    failures.push_back(base::agent_config_path().string() + ": " +
                       common::chained_text(updated.error()));
  }
}

}  // namespace

// The colon must follow the id directly: for "anthropic", both "anthropic" and "anthropic:work"
// match, while "anthropic-eu:work" does not.
bool is_provider_profile_key(const std::string& key, const std::string& provider_id) {
  return key == provider_id || key.starts_with(provider_id + ":");
}

bool is_provider_model(std::string_view model, const std::string& provider_id) {
  // "openai/gpt-4o" is under "openai", but neither "openai" alone nor "openai-codex/x" is, since
  // the character right after the provider must be '/'.
  auto under = [&](std::string_view provider) {
    return model.size() > provider.size() && model.starts_with(provider) &&
           model[provider.size()] == '/';
  };
  return under(provider_id) || (provider_id == "openai-codex" && under("openai"));
}

void retain_other_provider_models(Json& list, const std::string& provider_id) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Json& item) {
                              return item.is_string() &&
                                     is_provider_model(item.get_ref<const std::string&>(),
                                                       provider_id);
                            }),
             list.end());
}

common::Status disconnect_provider(const std::string& provider_id, const std::string& env_var,
                                   const GatewayPorts& ports) {
  bool removed = false;
  // If the vault cannot be saved, its error is returned before any file or the gateway is touched.
  // removed only feeds the log line.
  if (auto saved = base::update_vault([&](std::vector<base::VaultEntry>& vault) -> common::Status {
        removed = std::erase_if(
                      vault, [&](const base::VaultEntry& e) { return e.env_var == env_var; }) > 0;
        return {};
      });
      !saved) {
    return saved.error();
  }
  if (removed) log()->info("disconnect_provider: removed {} from vault", env_var);
  std::vector<std::string> failures;
  clean_auth_profiles(provider_id, failures);
  clean_config(provider_id, env_var, failures);
  // A failed restart is only logged: the result reflects the file steps alone, and removals
  // already made stay.
  if (auto restarted = ports.restart(); !restarted) {
    log()->info("disconnect_provider: gateway restart failed: {}",
                common::chained_text(restarted.error()));
  }
  log()->info("disconnect_provider: completed for provider={} env_var={}", provider_id, env_var);
  if (failures.empty()) return {};
  std::string text = "Disconnected only in part: could not rewrite ";
  // Failures are joined with "; " after the fixed opening.
  for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
  return common::Error{text};
}

}  // namespace commands::providers
