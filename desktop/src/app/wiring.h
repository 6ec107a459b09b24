#pragma once

#include <functional>

#include "webview/shell.h"

namespace app {

class App;
class Dispatcher;

// The hooks that connect the shell to the application: setup, commands, close requests, tray
// and exit. `on_setup_failure` gets the setup error's text.
shell::Hooks make_hooks(App& app, Dispatcher& dispatcher,
                        std::function<void(const std::string&)> on_setup_failure);

}  // namespace app
