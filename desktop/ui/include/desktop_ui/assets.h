#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop_ui {

struct AssetResponse {
  std::string body;
  std::string mime_type;
  // Set on HTML answers only.
  std::optional<std::string> content_security_policy;
};

// Never fails: unknown paths fall back to the main page. `bridge_over_http` adds
// 'self' to connect-src (browser backend).
AssetResponse serve_asset(std::string_view url_path, bool bridge_over_http);

}  // namespace desktop_ui
