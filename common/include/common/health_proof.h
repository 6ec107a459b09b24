// What the policy service's /health proves with the admin token, computed alike by the service
// (which answers it) and the app (which checks it before it sends the token anywhere).
#pragma once

#include <string>
#include <string_view>

namespace common {

// HMAC-SHA256, keyed by the admin token, of the client's nonce and the decision key the
// service names; lower-case hex.
std::string health_proof(std::string_view admin_token, std::string_view nonce,
                         std::string_view decision_key);

}  // namespace common
