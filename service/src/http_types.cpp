/*
 * Looks up request headers by name, ignoring ASCII case, and builds responses with a fixed content
 * type; error replies are a compact JSON object with one error member.
 */
#include "velmoran/service/http_types.h"

#include <strings.h>

#include "common/json.h"

namespace velmoran::service {

// Returns the first header whose name matches. The length test comes first, so strncasecmp never
// reads past either name. Returns null when no header matches.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return &h.value;
    }
  }
  return nullptr;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body), {}};
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

HttpResponse HttpResponse::empty(unsigned status) {
  return HttpResponse{status, "", "", {}};
}

HttpResponse HttpResponse::error(unsigned status, std::string_view message) {
  common::Json body = {{"error", std::string(message)}};
  return json(status, common::to_compact(body));
}

}  // namespace velmoran::service
