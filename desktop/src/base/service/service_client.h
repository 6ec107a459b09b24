// The request path of the rule routines: connection from the service's own file, the shared
// client, a bearer header, JSON bodies, and every answer sorted into one of three outcomes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/service/service_connection.h"
#include "common/http_client.h"
#include "common/json.h"

namespace base {

std::string bearer_value(const std::string& token);

// A request on `path` (which must begin with "/api/") with the bearer header; the caller adds
// a body and a time-out.
common::HttpRequest velmoran_request(const VelmoranConnection& connection, std::string method,
                                     const std::string& path);

// Adds `body` as JSON with its content type.
void set_json_body(common::HttpRequest& request, const common::Json& body);

enum class Outcome { TransportError, Success, FailureStatus };
Outcome outcome_of(const common::HttpResponse& response);

// Sends a request built by velmoran_request, but only to our own service: anything else
// answering at the address gets neither the request nor the token (a transport error).
common::HttpResponse send_velmoran(const common::HttpRequest& request, const std::string& url);

// `text` as one URL path segment: everything but unreserved characters percent-encoded, so an
// id can never reach another route or carry a query.
std::string path_segment(std::string_view text);

// A request built by velmoran_request with an optional JSON body and time-out, sent through
// send_velmoran.
common::HttpResponse call_velmoran(const VelmoranConnection& connection, std::string method,
                                   const std::string& path, const common::Json* body = nullptr,
                                   std::chrono::milliseconds timeout = {});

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
