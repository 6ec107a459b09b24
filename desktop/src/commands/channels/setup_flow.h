// Bringing a channel into service and out of it: token, handshake, reconnection,
// disconnection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/channels/ports.h"
#include "common/json.h"
#include "common/result.h"

namespace channels {

// TELEGRAM_BOT_TOKEN, WHATSAPP_TOKEN, DISCORD_BOT_TOKEN; nothing for any other name.
std::optional<std::string> channel_token_var(std::string_view channel);

common::Status save_channel_token(const std::string& channel, const std::string& token);

common::Result<common::Json> channel_post_setup_handshake(const Ports& ports,
                                                          const std::string& channel);
common::Result<common::Json> reconnect_channel(const Ports& ports, const std::string& channel);
common::Result<common::Json> disconnect_channel(const Ports& ports, const std::string& channel);

}  // namespace channels
