// What a browser tab without a valid session reads: a tab of an earlier run (the app was
// restarted, so its session is gone) or a sign-in link that was already used.
#pragma once

#include <string>

namespace shell::browser {

// A small self-contained HTML page (no scripts, no outside resources).
const std::string& session_ended_page();

// The policy that page is served with: inline styles only.
inline constexpr const char* kSessionEndedPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace shell::browser
