#pragma once

#include <string>

namespace base {

// How the agent side reaches the policy service: its address and the scoped plugin token
// (never the admin token, which stays with the desktop application). Empty token while the
// service has not written its configuration yet.
struct AgentServiceLink {
  std::string url;
  std::string token;
  // The key the service signs its decisions with (base64), as it publishes it in its data
  // folder; empty before its first start.
  std::string decision_key;

  bool operator==(const AgentServiceLink&) const = default;
};

AgentServiceLink agent_service_link();

}  // namespace base
