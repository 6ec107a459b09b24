#include "commands/channels/config_edit.h"

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"

namespace channels {

common::Result<common::Json> read_config_for_edit() {
  auto file = base::read_json_file(base::agent_config_path());
  using base::ReadState;
  if (file.state == ReadState::Missing || file.state == ReadState::Unreadable) {
    return common::Error{"Failed to read config: " +
                         (file.error.empty() ? std::string("No such file") : file.error)};
  }
  if (file.state == ReadState::Invalid)
    return common::Error{"Failed to parse config: " + file.error};
  if (!file.doc.is_object()) return common::Error{"config is not an object"};
  return std::move(file.doc);
}

common::Status write_edited_config(const common::Json& doc) {
  if (auto w = base::write_agent_config(doc); !w) {
    return common::caused_by("Failed to write config", w.error());
  }
  return {};
}

}  // namespace channels
