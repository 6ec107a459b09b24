#pragma once

#include <cstdint>
#include <string>

namespace desktop_ui::detail {

// The policy header of an HTML page: the configured policy plus a script-src of
// 'self' and the hashes of the embedded scripts. Over HTTP the bridge's own origin
// joins connect-src; the gateway's sources name `gateway_port`.
std::string page_content_security_policy(bool bridge_over_http, std::uint16_t gateway_port);

}  // namespace desktop_ui::detail
