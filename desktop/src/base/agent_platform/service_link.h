#pragma once

#include <string>

namespace base {

// How the agent side reaches the policy service: its address and the scoped plugin token
// (never the admin token, which stays with the desktop application). Empty token while the
// service has not written its configuration yet.
struct AgentServiceLink {
  std::string url;
  std::string token;
};

AgentServiceLink agent_service_link();

}  // namespace base
