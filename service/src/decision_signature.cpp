/*
 * Adds signatures to decision answers and extracts the nonce carried in a /health query string.
 */
#include "decision_signature.h"

#include "velmoran/service/decision_signer.h"
#include "velmoran/service/service_state.h"

namespace velmoran::service {

void sign_decision(HttpResponse& answer, const RequestContext& ctx) {
  const DecisionSigner* signer = ctx.state.decision_signer();
  // Error answers and non-200 replies go out unsigned. So does every answer when no signer was
  // installed at start-up.
  if (signer == nullptr || answer.status != 200) return;
  const std::string text =
      decision_signing_text(ctx.request.method, ctx.request.target, ctx.request.body, answer.body);
  std::string signature = signer->sign(text);
  // An empty signature, which comes from an unusable key or a failed signing, leaves the header
  // off rather than sending it empty.
  if (!signature.empty())
    answer.headers.push_back(Header{std::string(kSignatureHeader), signature});
}

std::optional<std::string> health_nonce(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Pairs that are not a nonce are skipped, and the first "nonce=" pair decides the result. For
    // example, "a=1&nonce=short" gives an empty string because "short" is under 16 characters.
    if (!pair.starts_with("nonce=")) continue;
    const std::string_view value = pair.substr(6);
    if (value.size() < 16 || value.size() > 128) return std::string();
    for (char c : value) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return std::string();
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace velmoran::service
