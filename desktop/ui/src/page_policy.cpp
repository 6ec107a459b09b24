#include "page_policy.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "asset_table.h"
#include "desktop_ui/app_config.h"

namespace desktop_ui::detail {
namespace {

// The gateway's sources name its default port; the chat must reach it where it really listens
// (QUENMARLE_GATEWAY_PORT moves it, as the supervision reads it).
std::string with_gateway_port(std::string_view source) {
  static const std::string port = [] {
    const char* moved = std::getenv("QUENMARLE_GATEWAY_PORT");
    unsigned value = 0;
    if (!moved) return std::string();
    const std::string_view text(moved);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
      return std::string();
    }
    return std::to_string(value);
  }();
  constexpr std::string_view kDefault = ":18789";
  std::string out(source);
  if (!port.empty() && out.ends_with(kDefault))
    out.replace(out.size() - kDefault.size(), kDefault.size(), ":" + port);
  return out;
}

std::string build_policy(bool bridge_over_http) {
  std::string policy;
  for (const CspDirective& directive : app_config().content_security_policy) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    if (bridge_over_http && directive.name == "connect-src") policy += " 'self'";
    for (const std::string_view source : directive.sources) {
      policy += ' ';
      policy += with_gateway_port(source);
    }
  }
  policy += "; script-src 'self'";
  for (const std::string_view hash : asset_table().script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace

const std::string& page_content_security_policy(bool bridge_over_http) {
  static const std::string over_shell = build_policy(false);
  static const std::string over_http = build_policy(true);
  return bridge_over_http ? over_http : over_shell;
}

}  // namespace desktop_ui::detail
