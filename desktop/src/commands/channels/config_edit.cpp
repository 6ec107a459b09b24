/*
 * Passes the channel commands' config edits straight through to the agent platform's locked config
 * editor.
 */
#include "commands/channels/config_edit.h"

#include "base/agent_platform/json_file.h"

namespace channels {

common::Status edit_config(const std::function<common::Status(common::Json&)>& change) {
  return base::edit_agent_config(change);
}

}  // namespace channels
