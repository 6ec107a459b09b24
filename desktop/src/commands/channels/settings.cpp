/*
 * Reads service base addresses from environment variables, falling back to fixed defaults.
 * Trailing slashes are stripped so callers can append paths starting with "/".
 */
#include "commands/channels/settings.h"

#include <cstdlib>
#include <string_view>

namespace channels {

namespace {

std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string value = v && *v ? v : std::string(fallback);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::string telegram_api_base() {
  return setting("QUENMARLE_TELEGRAM_API_BASE", "https://api.telegram.org");
}

std::string web_search_api_base() {
  return setting("QUENMARLE_WEB_SEARCH_API_BASE", "https://api.search.brave.com");
}

}  // namespace channels
