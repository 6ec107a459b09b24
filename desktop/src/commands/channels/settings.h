// Addresses of the outside services these commands call; settings, so tests point them at
// loopback fakes.
#pragma once

#include <string>

namespace channels {

// QUENMARLE_TELEGRAM_API_BASE, default "https://api.telegram.org" (no trailing "/").
std::string telegram_api_base();
// QUENMARLE_WEB_SEARCH_API_BASE, default "https://api.search.brave.com".
std::string web_search_api_base();

}  // namespace channels
