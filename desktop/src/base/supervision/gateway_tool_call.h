// One tool call run by our gateway through its plugin hooks, asked over the gateway's operator
// WebSocket with the gateway token; no model, no chat session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace base {

struct GatewayToolAnswer {
  bool blocked = false;
  std::string block_reason;  // the hooks' reason when blocked
};

// Connects to ws://127.0.0.1:<port>/ws, answers the challenge with a token connect and invokes
// `tool` with `params`. Errors say which step failed; `timeout` bounds the whole exchange.
common::Result<GatewayToolAnswer> invoke_gateway_tool(std::uint16_t port, const std::string& token,
                                                      const std::string& tool,
                                                      const common::Json& params,
                                                      std::chrono::milliseconds timeout);

}  // namespace base
