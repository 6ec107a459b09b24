// Signing decision answers and proving /health, with the service's keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmoran/service/http_types.h"
#include "velmoran/service/router.h"

namespace velmoran::service {

inline constexpr std::string_view kSignatureHeader = "X-Velmoran-Signature";

// Adds the Ed25519 signature of a 200 decision answer over the request it answers.
void sign_decision(HttpResponse& answer, const RequestContext& ctx);

// The "nonce" of a /health query: 16 to 128 letters, digits, "-" or "_". Absent: nullopt;
// malformed: an empty string.
std::optional<std::string> health_nonce(std::string_view query);

}  // namespace velmoran::service
