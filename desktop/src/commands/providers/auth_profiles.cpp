/*
 * Reads the agent platform's auth-profiles.json and reports each profile's type, provider and
 * whether it holds a usable credential, or a hash over one provider's credentials. Both public
 * functions go through read_profiles, which takes the first copy that exists and can be read. Both
 * also use credential_of, which picks the secret according to the profile type.
 */
#include "commands/providers/auth_profiles.h"

#include <optional>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "common/blake3.h"

namespace commands::providers {

namespace {

using base::find_member;
using common::Json;

bool nonempty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The credential a profile holds: the key of an "api_key" profile, the access token of an
// "oauth" one.
const Json* credential_of(const Json& profile) {
  // Only the "api_key" and "oauth" types are known; any other type, or a missing, non-text or
  // empty secret, yields null.
  const Json* type = find_member(profile, "type");
  if (!type || !type->is_string()) return nullptr;
  const Json* value = nullptr;
  if (*type == "api_key") value = find_member(profile, "key");
  if (*type == "oauth") value = find_member(profile, "access");
  return nonempty_text(value) ? value : nullptr;
}

std::string provider_of(const std::string& key, const Json& profile) {
  const Json* provider = find_member(profile, "provider");
  if (nonempty_text(provider)) return provider->get<std::string>();
  // Without a provider member the key's prefix is used: "openai:default" gives "openai", and a key
  // with no colon gives the whole key.
  return key.substr(0, key.find(':'));
}

// The `profiles` object of the first copy that can be read; nothing when that copy is not
// JSON or holds no such object.
std::optional<Json> read_profiles() {
  for (const auto& path : auth_profiles_paths()) {
    auto file = base::read_json_file(path);
    // A missing or unreadable copy falls through to the next; any other failure, such as invalid
    // JSON, ends the search with nothing instead of consulting the second copy.
    if (file.state == base::ReadState::Missing || file.state == base::ReadState::Unreadable) {
      continue;
    }
    if (file.state != base::ReadState::Ok) return std::nullopt;
    const Json* profiles = find_member(file.doc, "profiles");
    if (!profiles || !profiles->is_object()) return std::nullopt;
    return *profiles;
  }
  return std::nullopt;
}

}  // namespace

std::array<std::filesystem::path, 2> auth_profiles_paths() {
  const auto home = base::agent_home_dir();
  return {home / "state" / "agents" / "main" / "agent" / "auth-profiles.json",
          home / ".dravimor" / "agents" / "main" / "agent" / "auth-profiles.json"};
}

Json list_auth_profiles() {
  Json out = Json::array();
  auto profiles = read_profiles();
  if (!profiles) return out;
  for (const auto& [key, profile] : profiles->items()) {
    const Json* type = find_member(profile, "type");
    out.push_back(
        Json{{"auth_type", type && type->is_string() ? type->get<std::string>() : "unknown"},
             {"has_valid_credential", credential_of(profile) != nullptr},
             {"profile_key", key},
             {"provider", provider_of(key, profile)}});
  }
  return out;
}

std::string provider_credential_fingerprint(std::string_view provider) {
  auto profiles = read_profiles();
  if (!profiles || provider.empty()) return {};
  // Each matching profile adds its key, a newline, its credential and a newline, so the hash
  // changes whenever a key or secret is added, removed or replaced, while the secrets themselves
  // never leave this function.
  std::string material;
  for (const auto& [key, profile] : profiles->items()) {
    if (provider_of(key, profile) != provider) continue;
    if (const Json* credential = credential_of(profile)) {
      material += key;
      material += '\n';
      material += credential->get<std::string>();
      material += '\n';
    }
  }
  return material.empty() ? std::string() : common::blake3_hex(material);
}

}  // namespace commands::providers
