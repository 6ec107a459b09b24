/*
 * Builds the Content-Security-Policy value for served HTML pages from the configured directives.
 * It rewrites gateway sources to the port in use and appends a script-src made of 'self' and the
 * embedded scripts' hashes.
 */
#include "page_policy.h"

#include <string>
#include <string_view>

#include "asset_table.h"
#include "desktop_ui/app_config.h"
#include "desktop_ui/assets.h"

namespace desktop_ui::detail {
namespace {

// The gateway's sources name its default port; the chat must reach it where it really listens.
std::string with_gateway_port(std::string_view source, std::uint16_t gateway_port) {
  const std::string configured = ":" + std::to_string(kConfiguredGatewayPort);
  std::string out(source);
  if (gateway_port != kConfiguredGatewayPort && out.ends_with(configured))
    out.replace(out.size() - configured.size(), configured.size(),
                ":" + std::to_string(gateway_port));
  return out;
}

}  // namespace

std::string page_content_security_policy(bool bridge_over_http, std::uint16_t gateway_port) {
  std::string policy;
  for (const CspDirective& directive : app_config().content_security_policy) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    // 'self' goes right after the directive name, ahead of the configured sources.
    if (bridge_over_http && directive.name == "connect-src") policy += " 'self'";
    for (const std::string_view source : directive.sources) {
      policy += ' ';
      policy += with_gateway_port(source, gateway_port);
    }
  }
  // script-src always comes last, after every configured directive.
  policy += "; script-src 'self'";
  for (const std::string_view hash : asset_table().script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace desktop_ui::detail
