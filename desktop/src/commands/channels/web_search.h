// The web-search key test: one small search with the vault's key, every outcome a result.
#pragma once

#include "commands/channels/ports.h"
#include "common/json.h"

namespace channels {

common::Json test_brave_search_key(const Ports& ports);
common::Json verify_brave_tool_path(const Ports& ports);
// The running gateway was spawned by us after the last vault write.
bool gateway_brave_runtime_ready(const Ports& ports);

}  // namespace channels
