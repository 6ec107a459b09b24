// The chat model the agent uses: `agents.defaults.model` {primary, fallbacks} of the agent
// configuration, full model ids "<provider>/<model>".
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace commands::providers {

// Compact {"fallbacks":[...],"primary":"..."}.
common::Result<std::string> read_model_priority();

// Each argument is a full id or "<provider>|<full id>"; empty fallbacks are left out. An empty
// primary is refused. Replies "Saved. Primary: ..., Fallbacks: [...]". No gateway restart.
common::Result<std::string> save_model_priority(const std::string& primary,
                                                const std::string& fallback1,
                                                const std::string& fallback2);

// Makes `model_id` the primary (the old one heads the fallbacks) and restarts the gateway
// through `restart`; replies the id.
using GatewayRestart = std::function<common::Status()>;
common::Result<std::string> switch_chat_model(const std::string& model_id,
                                              const GatewayRestart& restart);

}  // namespace commands::providers
