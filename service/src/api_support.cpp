#include "api_support.h"

#include "common/log.h"

namespace velmoran::service {

const std::shared_ptr<spdlog::logger>& api_log() {
  static auto log = common::logger("velmoran_service::api");
  return log;
}

HttpResponse unauthorized() {
  return HttpResponse::error(401, "Unauthorized");
}

HttpResponse json_ok(const common::Json& body) {
  return HttpResponse::json(200, common::to_compact(body));
}

HttpResponse internal_error_response(std::string_view context, const common::Error& error) {
  // The causes beneath the outermost description stay out of the answer, not out of the log.
  api_log()->error("{}: {}", context, common::chained_text(error));
  return HttpResponse::error(500, std::string(context) + ": " + error.message);
}

}  // namespace velmoran::service
