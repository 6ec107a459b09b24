// The gateway watchdog: every 5 s it checks the policy service and, while the service is
// healthy, the gateway and its plugin's heartbeat, and stops, blocks or restarts the gateway.
// A gateway of ours that ended without being asked to (killed from inside, crashed) is told to
// the page and started again after a back-off, unless a start is not wanted now.
// The service counts as healthy only when it proves the admin token (an impostor on its port is
// an outage). Anyone with the plugin token can post a heartbeat: a missing one shows a dead
// hook, a fresh one proves nothing about enforcement (the canary does).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/events.h"
#include "common/json.h"

namespace app {
class App;
}

namespace commands::gateway {

struct WatchdogState {
  std::uint32_t max_failures = 3;
  std::uint32_t consecutive_failures = 0;
  bool stopped_by_watchdog = false;
  bool first_check_done = false;
  // Exits on its own since the gateway last ran a full minute; past the restarts it stays down.
  std::uint32_t exits = 0;
};

// What one tick asks and does; the real ones probe and act, tests record.
struct WatchdogPorts {
  std::function<bool()> in_startup_grace;
  std::function<bool()> service_running;
  std::function<bool()> gateway_health_ok;
  std::function<std::int64_t()> hook_heartbeat_age;
  std::function<std::uint64_t()> gateway_uptime;
  std::function<bool()> gateway_http_answers;  // GET / within 3 s, any status
  std::function<bool()> gateway_tcp_accepts;
  std::function<std::string()> orchestration_mode;
  // Full agent mode: the plugin is switched off on purpose and sends no heartbeats.
  std::function<bool()> full_agent_mode;
  std::function<void()> stop_gateway;
  std::function<void()> start_gateway;
  std::function<void()> pause_before_restart;  // 2 s
  std::function<void()> disable_gateway_scheduled_task;
  std::function<void(const base::VelmoranState&)> emit_state;
  // The rules now let the agent write other folders than its sandbox was started with, and
  // nothing waits for the user: a restart makes the change take effect. Unset: never.
  std::function<bool()> sandbox_out_of_date;
  // The exit code of our gateway when it ended on its own, taking it out of the slot (a stop
  // of the user or the app takes it out first). Unset: never.
  std::function<std::optional<int>()> take_exited_gateway;
  // Why the gateway may not start again now (the kill switch); nothing when it may.
  std::function<std::optional<std::string>()> restart_refused;
  std::function<void(std::chrono::milliseconds)> back_off;
  std::function<void(const base::GatewayExited&)> emit_exit;
};

// While a hold lives the watchdog's ticks do nothing: the service is being replaced on
// purpose, and stopping or blocking the gateway meanwhile would only fight that. Taking a
// hold waits for a tick that is under way.
class WatchdogHold {
 public:
  WatchdogHold();
  ~WatchdogHold();
  WatchdogHold(const WatchdogHold&) = delete;
  WatchdogHold& operator=(const WatchdogHold&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};
bool watchdog_on_hold();

void watchdog_tick(WatchdogState& state, const WatchdogPorts& ports);

// The ports that probe and act for real, emitting through `app`.
WatchdogPorts real_watchdog_ports(app::App& app);

// Enables or disables the agent's own gateway autostart by mode, then runs the watchdog as a
// task for the rest of the process.
void spawn_velmoran_watchdog(app::App& app);

}  // namespace commands::gateway
