#pragma once

namespace app {
class CommandTable;
}

namespace commands {

// Model lists, auth profiles, model priority, the OpenAI key, logins and disconnect.
void register_provider_commands(app::CommandTable& table);

}  // namespace commands
