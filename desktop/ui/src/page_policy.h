#pragma once

#include <string>

namespace desktop_ui::detail {

// The policy header of an HTML page: the configured policy plus a script-src of
// 'self' and the hashes of the embedded scripts. Over HTTP the bridge's own origin
// joins connect-src.
const std::string& page_content_security_policy(bool bridge_over_http);

}  // namespace desktop_ui::detail
