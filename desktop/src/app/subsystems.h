#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace app {

class App;

// Work that later subsystems own. The shell calls these at the moments its start-up and exit
// sequences name; each owning issue fills its function in seams.cpp.

// Start-up task (runs on the task runtime after the setup hook).
void startup_task(App& app);

// Removes the legacy cloud-account entries from the vault (start-up, before the lock).
void cleanup_legacy_vault_seeds();

// Takes the tracked agent-gateway / policy-service child out of its slot and, when there was
// one, calls `announce`, terminates the child and waits for it. False when none was tracked.
bool kill_gateway_child(const std::function<void()>& announce);
bool kill_service_child(const std::function<void()>& announce);

// Stops the agent gateway (the tray's "Stop Gateway").
void stop_gateway_only(App& app);

}  // namespace app
