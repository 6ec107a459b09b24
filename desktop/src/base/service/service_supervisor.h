// The policy-service child: finding its executable, the health probe every other part asks,
// launching, stopping, and the release compatibility check.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace app {
class App;
}

namespace base {

common::Result<std::filesystem::path> resolve_sidecar_binary(const std::string& name);

// True only when our service answers /health (2xx, our name, API version 1) and proves that it
// holds the admin token of our configuration.
bool service_running();

// Spawns the service (replacing, never orphaning, a tracked child) and waits for it to answer.
// True when it answered within the launch wait; false (and the fail-closed events) when not.
common::Result<bool> launch_service(app::App& app);

// Takes the tracked child out, kills it and waits (bounded) until the port is free. False
// when no child was tracked.
bool stop_service(app::App& app);

common::Status ensure_service_running(app::App& app);
common::Status verify_service_compatibility(app::App& app);

// For the exit paths: takes the tracked child out and, when there was one, calls `announce`,
// kills it and waits for it.
bool kill_service_child(const std::function<void()>& announce);

}  // namespace base
