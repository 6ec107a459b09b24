// The agent platform's auth profiles as the Models screen sees them: which providers it can
// already authenticate against.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace commands::providers {

// The two copies of auth-profiles.json, in the order they are read: the state folder's, then
// the one under ".dravimor".
std::array<std::filesystem::path, 2> auth_profiles_paths();

// {auth_type, has_valid_credential, profile_key, provider} per profile, by profile key; [] when
// nothing can be read. Only the first readable copy counts.
common::Json list_auth_profiles();

// A fingerprint of the provider's usable credentials in the first readable copy ("" when it
// has none): a login succeeded when this is not empty and differs from before.
std::string provider_credential_fingerprint(std::string_view provider);

}  // namespace commands::providers
