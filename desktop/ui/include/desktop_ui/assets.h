#pragma once

#include <cstdint>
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

// The gateway port that the configured policy names.
inline constexpr std::uint16_t kConfiguredGatewayPort = 18789;

// Never fails: unknown paths fall back to the main page. `bridge_over_http` adds
// 'self' to connect-src (browser backend); the policy names the gateway at `gateway_port`,
// where the chat reaches it.
AssetResponse serve_asset(std::string_view url_path, bool bridge_over_http,
                          std::uint16_t gateway_port = kConfiguredGatewayPort);

}  // namespace desktop_ui
