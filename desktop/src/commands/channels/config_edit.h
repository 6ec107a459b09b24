// The agent configuration read whole for an edit of these commands: its object, or the
// messages the front end shows ("Failed to read config: ...", "Failed to parse config: ...",
// "config is not an object").
#pragma once

#include "common/json.h"
#include "common/result.h"

namespace channels {

common::Result<common::Json> read_config_for_edit();
// Writes it back atomically; "Failed to write config: <step>" on failure.
common::Status write_edited_config(const common::Json& doc);

}  // namespace channels
