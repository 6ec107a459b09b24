// Pieces every handler shares: the 401 and 500 answers, the API log target, time arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "common/json.h"
#include "common/result.h"
#include "common/time.h"
#include "velmoran/service/http_types.h"

namespace velmoran::service {

// A reference: no shared count touched by every request thread.
const std::shared_ptr<spdlog::logger>& api_log();

HttpResponse unauthorized();
HttpResponse json_ok(const common::Json& body);
// Logs "context: message: causes…" at error level; answers 500 with "context: message".
HttpResponse internal_error_response(std::string_view context, const common::Error& error);

// Seconds beyond this are capped: far past any real wait, far below any overflow.
inline constexpr std::uint64_t kMaxDelaySecs = 100ull * 366 * 24 * 3600;

inline common::TimePoint add_time_delta(common::TimePoint t, std::uint64_t secs) {
  if (secs > kMaxDelaySecs) secs = kMaxDelaySecs;
  return t + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace velmoran::service
