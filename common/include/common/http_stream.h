// A long-lived HTTP response read as it arrives (an event stream), on a connection of its own
// with the settings of the process's client (common/http_client.h). Blocking.
#pragma once

#include <functional>
#include <string_view>

#include "common/http_client.h"

namespace common {

// The body goes to `on_body` piece by piece as it arrives (the response keeps none), with an
// empty piece about once a second while nothing arrives; false from it ends the transfer.
HttpResponse http_stream(const HttpRequest& request,
                         const std::function<bool(std::string_view)>& on_body);

}  // namespace common
