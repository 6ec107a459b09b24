#include "page_policy.h"

#include "asset_table.h"
#include "desktop_ui/app_config.h"

namespace desktop_ui::detail {
namespace {

std::string build_policy(bool bridge_over_http) {
  std::string policy;
  for (const CspDirective& directive : app_config().content_security_policy) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    if (bridge_over_http && directive.name == "connect-src") policy += " 'self'";
    for (const std::string_view source : directive.sources) {
      policy += ' ';
      policy += source;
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
