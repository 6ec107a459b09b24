// channel-state.json: the outcome of the last probe of each messaging channel.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace channels {

struct ChannelInfo {
  bool enabled = false;
  bool credentials_saved = false;
  bool gateway_restarted = false;
  bool runtime_active = false;
  bool test_message_received = false;
  std::optional<std::string> last_probe_at;
  std::optional<std::string> last_error;

  bool operator==(const ChannelInfo&) const = default;
};

struct ChannelState {
  std::map<std::string, ChannelInfo> channels;
};

std::filesystem::path channel_state_path();

// Never fails: a missing or unreadable file, or one that is not an object with a `channels`
// object, reads as empty; an entry that breaks the record's rules is dropped alone.
ChannelState load_channel_state();
// "Failed to write channel state: <reason>"; the data folder is not created.
common::Status save_channel_state(const ChannelState& state);

// One load-change-save cycle under the process-wide lock, so that concurrent probes and
// disconnections never lose each other's change.
common::Status update_channel_state(const std::function<void(ChannelState&)>& change);

common::Json to_json(const ChannelState& state);

}  // namespace channels
