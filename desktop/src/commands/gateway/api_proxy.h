// Forwards the page's policy-service calls with the admin token, which never reaches a page.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace commands::gateway {

// Only "/health" and paths under "/api/" may be asked for, so a page can never point the
// token at another host, scheme or user part of the URL.
common::Status check_proxy_path(const std::string& path);

// The response body as text, or "Unsupported HTTP method: …", "Request failed: …",
// "HTTP <status>: <body>" and the path refusal.
common::Result<std::string> velmoran_api_proxy(const std::string& method, const std::string& path,
                                               const std::optional<std::string>& body);

}  // namespace commands::gateway
