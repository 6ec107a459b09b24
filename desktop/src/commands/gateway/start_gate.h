// The one place that may refuse a gateway start before anything of it happens.
#pragma once

#include "common/result.h"

namespace app {
class App;
}

namespace commands::gateway {

// Called first by start_gateway, the one start path (watchdog, set-ups, logins, repairs,
// restores, start-up). Nothing: the start may go on; an error: the start fails with it.
common::Status may_start_gateway(app::App& app);

}  // namespace commands::gateway
