#pragma once

namespace app {
class CommandTable;
}

namespace channels {

// Channels, web search, browser tool and voice.
void register_channel_commands(app::CommandTable& table);

}  // namespace channels
