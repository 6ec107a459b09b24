/*
 * Decides whether a request's Authorization header carries the admin token or, on routes that
 * allow it, the plugin token. Each comparison is done in constant time.
 */
#include "velmoran/service/auth.h"

#include "common/constant_time.h"

namespace velmoran::service {
namespace {

bool matches(std::string_view presented, const std::string& token) {
  // An empty configured token would let "Bearer " through: never accept it.
  return !token.empty() && common::constant_time_equals(presented, token);
}

}  // namespace

bool check_bearer_token(const HttpRequest& request, const common::VelmoranConfig& config,
                        TokenScope scope) {
  const std::string* value = request.header("Authorization");
  if (value == nullptr) return false;
  // Any byte other than tab or visible ASCII rejects the header before any token is compared.
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E))) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme must be exactly "Bearer " with a capital B and one space. Everything after it is
  // the presented token.
  if (value->compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string_view presented = std::string_view(*value).substr(kScheme.size());
  // Both comparisons always run. The admin token is accepted for every scope; the plugin token is
  // accepted only for AdminOrPlugin.
  bool admin = matches(presented, config.token);
  bool plugin = matches(presented, config.plugin_token);
  return admin || (scope == TokenScope::AdminOrPlugin && plugin);
}

}  // namespace velmoran::service
