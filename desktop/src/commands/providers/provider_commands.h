#pragma once

#include <functional>

#include "common/result.h"

namespace app {
class App;
class CommandTable;
}  // namespace app

namespace commands {

// What the provider commands use of the gateway supervision; the composition root fills it.
struct ProviderPorts {
  std::function<common::Status(app::App&)> start_gateway;
  std::function<common::Status(app::App&)> restart_gateway;
};

// Model lists, auth profiles, model priority, the OpenAI key, logins and disconnect.
void register_provider_commands(app::CommandTable& table, const ProviderPorts& ports);

}  // namespace commands
