// What the channel commands need of the gateway supervision and the agent configuration,
// as calls filled in by the command registration (tests fill them with fakes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/events.h"
#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace channels {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Ports {
  std::function<bool()> gateway_healthy;
  std::function<common::Status()> restart_gateway;
  std::function<common::Status()> start_gateway;
  // Our running gateway re-reads its config and plugins in the same process.
  std::function<common::Status()> reload_gateway;
  // Whether the current gateway run (one start by the app) printed a line of the gateway's own
  // form with the tag whose message starts with the text; read from the app's own pipe of the
  // gateway's output, never from the log file.
  std::function<bool(std::string_view tag, std::string_view start)> gateway_run_saw;
  // The current run's id (0 before the first start): a new id means a new process.
  std::function<std::uint64_t()> gateway_run_id;
  // The gateway log's last lines, redacted.
  std::function<std::string(std::size_t)> gateway_log_tail;
  std::function<std::optional<SteadyTime>()> gateway_started_at;
  std::function<std::optional<SteadyTime>()> vault_written_at;
  std::function<void()> sync_gateway_auth_token;
  // Fixed waits (settling, re-probes) go through the supervision clock.
  std::function<void(std::chrono::milliseconds)> pause;
  base::EventSink emit;
  // What the agent platform's own processes are started with beyond the agent folders: the
  // enforcement variables (scoped plugin token) and the vault, as the gateway gets them.
  std::function<std::vector<std::pair<std::string, std::string>>()> agent_child_env;
  // node and npm as setup found them.
  std::function<std::optional<std::string>()> locate_node;
  std::function<std::string()> locate_npm;
};

// The live calls bound to the running application; the composition root makes them.
using PortsFactory = std::function<Ports(app::App&)>;

}  // namespace channels
