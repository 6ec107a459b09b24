// What the rule routines build on the one send (send_to_service): every answer sorted into one
// of three outcomes, safe path segments, rule lists and posted rules.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/service/service_connection.h"
#include "common/http_client.h"
#include "common/json.h"

namespace base {

enum class Outcome { TransportError, Success, FailureStatus };
Outcome outcome_of(const common::HttpResponse& response);

// `text` as one URL path segment: everything but unreserved characters percent-encoded, so an
// id can never reach another route or carry a query.
std::string path_segment(std::string_view text);

// GET `path` and the array under `key`. Errors, each after "<what>: ": the client's text, the
// status of a refusal (401 and the like), or that the answer holds no such list; a body that
// is not JSON gives "Parse error: <decoder's text>".
common::Result<common::Json> fetch_list(const VelmoranConnection& connection,
                                        const std::string& path, const std::string& key,
                                        const std::string& what,
                                        std::chrono::milliseconds timeout = {});

// Posts one rule and logs the outcome; never fails.
void post_rule(const VelmoranConnection& connection, const common::Json& rule);

}  // namespace base
