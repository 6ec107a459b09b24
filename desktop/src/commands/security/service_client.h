// The request path of the rule routines: connection from the service's own file, the shared
// client, a bearer header, JSON bodies, and every answer sorted into one of three outcomes.
#pragma once

#include <string>

#include "commands/gateway/service_connection.h"
#include "common/http_client.h"
#include "common/json.h"

namespace commands::security {

using gateway::VelmoranConnection;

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

// Posts one rule and logs the outcome; never fails.
void post_rule(common::HttpClient& client, const std::string& url, const std::string& bearer,
               const common::Json& rule);

}  // namespace commands::security
