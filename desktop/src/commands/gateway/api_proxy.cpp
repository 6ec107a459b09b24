/*
 * Checks a page-supplied API path and HTTP method, then forwards the request to the policy service
 * over the stored connection and returns the response body as text. check_proxy_path runs first on
 * every request. Any status of 400 or above becomes an error that carries the body.
 */
#include "commands/gateway/api_proxy.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/service/service_connection.h"
#include "common/text.h"

namespace commands::gateway {

namespace {

constexpr base::Millis kProxyTimeout{10000};

common::Error refused(const std::string& path, std::string_view why) {
  return common::Error{"Refused API path \"" + common::lossy_utf8(path) +
                       "\": " + std::string(why)};
}

}  // namespace

common::Status check_proxy_path(const std::string& path) {
  std::string_view p = path;
  auto query = p.find('?');
  std::string_view route = p.substr(0, query);
  // Only the part before '?' is matched, so "/health?x=1" passes while "/healthz" and "/apix" are
  // refused.
  if (route != "/health" && !route.starts_with("/api/")) {
    return refused(path, "only /health and paths under /api/ are forwarded");
  }
  // The whole path, query included, is scanned, so these bytes are refused wherever they appear.
  for (unsigned char c : p) {
    if (c <= 0x20 || c == 0x7F || c == '\\' || c == '@' || c == '#') {
      return refused(path, "it holds a character that is not allowed in a service path");
    }
  }
  if (p.find("//") != std::string_view::npos || p.find("://") != std::string_view::npos) {
    return refused(path, "it names another location");
  }
  // "." and ".." segments (also percent-encoded) could climb out of /api/.
  std::string decoded = common::percent_decode(route);
  // Segments are walked from just after the leading slash. For example, "/api/%2e%2e/x" decodes to
  // "/api/../x", and its third segment ".." is refused.
  std::size_t start = 1;
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment(decoded.data() + start, end - start);
    if (segment == "." || segment == ".." || segment.find('/') != std::string_view::npos) {
      return refused(path, "it climbs out of the API");
    }
    start = end + 1;
  }
  if (decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos) {
    return refused(path, "it climbs out of the API");
  }
  // A stream never ends: the proxy answers whole requests and would wait for ever.
  std::string_view bare = decoded;
  while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
  // Trailing slashes are stripped first so "/api/events/" is caught too; "/api/events?x" matches
  // as well, since only the route part was decoded.
  if (bare == "/api/events") {
    return refused(path, "it is an event stream, which the proxy cannot forward");
  }
  return {};
}

common::Result<std::string> velmoran_api_proxy(const std::string& method, const std::string& path,
                                               const std::optional<std::string>& body) {
  if (auto ok = check_proxy_path(path); !ok) return ok.error();
  // The method is upper-cased before the check, so "get" is accepted and sent as "GET".
  std::string upper = method;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH",
                                                               "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), upper) == kMethods.end()) {
    return common::Error{"Unsupported HTTP method: " + method};
  }
  auto connection = base::load_velmoran_config();
  auto response = base::send_to_service(connection, upper, path, body, kProxyTimeout);
  // Without an answer, the connection's error text is reported in place of a status.
  if (!response.answered()) return common::Error{"Request failed: " + response.error};
  std::string text = common::lossy_utf8(response.body);
  if (response.status >= 400) {
    return common::Error{"HTTP " + std::to_string(response.status) + ": " + text};
  }
  return text;
}

}  // namespace commands::gateway
