// The agent configuration edited whole by these commands, as one locked read-modify-write;
// the messages the front end shows ("Failed to read config: ...", "Failed to parse config:
// ...", "config is not an object", "Failed to write config: ...").
#pragma once

#include <functional>

#include "common/json.h"
#include "common/result.h"

namespace channels {

// Reads the config, hands its object to `change` and writes it back when `change` succeeds.
common::Status edit_config(const std::function<common::Status(common::Json&)>& change);

}  // namespace channels
