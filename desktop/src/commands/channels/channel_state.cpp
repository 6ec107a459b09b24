/*
 * Keeps each channel's last probe outcome in channel-state.json in the app data folder.
 * load_channel_state parses the file leniently and keeps only entries whose five flags are
 * booleans and whose two text fields are strings or null. save_channel_state writes the entries
 * back in a fixed key order, and update_channel_state runs a load, a change and a save under one
 * static mutex. to_json gives the same records as plain Json.
 */
#include "commands/channels/channel_state.h"

#include <mutex>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/app_folders.h"

namespace channels {

namespace {

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

// Keys are written in a fixed order, and absent text fields become JSON null instead of being left
// out, which read_info accepts on the way back.
common::OrderedJson info_json(const ChannelInfo& info) {
  common::OrderedJson j;
  j["enabled"] = info.enabled;
  j["credentials_saved"] = info.credentials_saved;
  j["gateway_restarted"] = info.gateway_restarted;
  j["runtime_active"] = info.runtime_active;
  j["test_message_received"] = info.test_message_received;
  j["last_probe_at"] = info.last_probe_at ? common::OrderedJson(*info.last_probe_at) : nullptr;
  j["last_error"] = info.last_error ? common::OrderedJson(*info.last_error) : nullptr;
  return j;
}

std::optional<ChannelInfo> read_info(const common::Json& j) {
  if (!j.is_object()) return std::nullopt;
  ChannelInfo info;
  // A flag must be present and boolean; anything else rejects the whole entry.
  auto flag = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  // A text field may be missing or null and is then left unset, but if present it must be a
  // string. Example: {"last_error": 5} drops the entry, while {"last_error": null} keeps it with
  // no error.
  auto text = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // The && chain stops at the first bad field, so a partly filled info is never returned.
  if (flag("enabled", info.enabled) && flag("credentials_saved", info.credentials_saved) &&
      flag("gateway_restarted", info.gateway_restarted) &&
      flag("runtime_active", info.runtime_active) &&
      flag("test_message_received", info.test_message_received) &&
      text("last_probe_at", info.last_probe_at) && text("last_error", info.last_error)) {
    return info;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path channel_state_path() {
  return platform::app_data_dir() / "channel-state.json";
}

ChannelState load_channel_state() {
  ChannelState state;
  auto text = common::read_file(channel_state_path());
  // Invalid UTF-8, or a leading UTF-8 byte-order mark, makes the whole file read as empty.
  if (!text || !common::is_valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return state;
  // A name given twice keeps its later value; each entry is then judged on its own.
  auto doc = common::parse_lenient(*text);
  if (!doc || !doc->is_object()) return state;
  auto channels = doc->find("channels");
  if (channels == doc->end() || !channels->is_object()) return state;
  for (const auto& [name, value] : channels->items()) {
    if (auto info = read_info(value)) state.channels[name] = *info;
  }
  return state;
}

common::Status save_channel_state(const ChannelState& state) {
  common::OrderedJson channels = common::OrderedJson::object();
  for (const auto& [name, info] : state.channels) channels[name] = info_json(info);
  common::OrderedJson root;
  root["channels"] = std::move(channels);
  const std::string text = common::to_pretty(root);
  auto written = common::write_file_atomic(channel_state_path(), text);
  if (!written) {
    return common::caused_by("Failed to write channel state", written.error());
  }
  return {};
}

common::Status update_channel_state(const std::function<void(ChannelState&)>& change) {
  // The load happens inside the lock so the change applies to the latest saved state; an
  // unreadable file loads as empty, and the save then writes only what the change adds.
  std::lock_guard lock(state_mutex());
  ChannelState state = load_channel_state();
  change(state);
  return save_channel_state(state);
}

common::Json to_json(const ChannelState& state) {
  common::Json channels = common::Json::object();
  for (const auto& [name, info] : state.channels) {
    // Converts by printing the ordered JSON and parsing it again as the plain Json type.
    channels[name] = common::Json::parse(common::to_compact(info_json(info)));
  }
  return common::Json{{"channels", std::move(channels)}};
}

}  // namespace channels
