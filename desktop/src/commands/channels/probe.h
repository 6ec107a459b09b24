// The channel status probe: five checks from configuration to received messages, recorded
// in channel-state.json.
#pragma once

#include <filesystem>
#include <string>

#include "commands/channels/ports.h"
#include "common/json.h"
#include "common/result.h"

namespace channels {

// ChannelProbeReport, or "Unknown channel: <name>" for anything but telegram, whatsapp and
// discord.
common::Result<common::Json> channel_status_probe(const Ports& ports, const std::string& channel);

// True when the folder, or one below it, holds a file.
bool dir_contains_file(const std::filesystem::path& dir);

// `steps.runtime_active` of a report, true only when it is the JSON value true.
bool runtime_active(const common::Json& report);

}  // namespace channels
