// Competitors for the gateway and the service ports: listeners, stray agent processes and
// the agent platform's own autostart, plus the orchestration mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace base {

struct PortProcess {
  std::string pid;  // decimal text
  std::optional<std::string> process_name;
};
common::Json to_json(const PortProcess& process);

std::optional<PortProcess> find_port_listeners(std::uint16_t port);

// Kills the listener of each port when it is a process of our user other than us.
void kill_orphans_on_ports(const std::vector<std::uint16_t>& ports);

// Kills every process of our user running the managed agent CLI, except the tracked gateway.
void kill_rogue_dravimor();

// Kills the listener on `port` (our user's only); true when one was killed.
bool kill_port_listener(std::uint16_t port, const char* who);

void disable_gateway_scheduled_task();
void enable_gateway_scheduled_task();
void suppress_dravimor_autostart();
void disable_standalone_dravimor_gateway();

std::string get_gateway_orchestration_mode();
common::Status set_gateway_orchestration_mode(const std::string& mode);

}  // namespace base
