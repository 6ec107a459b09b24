#pragma once

#include "commands/channels/ports.h"

namespace app {
class CommandTable;
}

namespace channels {

// Channels, web search, browser tool and voice.
void register_channel_commands(app::CommandTable& table, PortsFactory ports);

}  // namespace channels
