// Pairs the agent platform's own local device with the full operator scopes, so no approval
// step stands between the desktop application and its gateway.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The unpadded base64url text of the raw key inside an Ed25519 public-key PEM; "" for any
// other key or text.
std::string ed25519_public_key_from_pem(std::string_view pem);

// Writes the pairing, mirrors the token into the device's own auth file and clears the
// device's waiting requests. Never fails its caller.
void ensure_device_admin_scope();

}  // namespace base
