#pragma once

#include "app/command_table.h"
#include "webview/invocation.h"

namespace app {

class App;

// The one place where page calls enter native code: exact name match, then a sync command
// runs and replies here, an async one is handed to a task that replies when it ends.
class Dispatcher {
 public:
  Dispatcher(App& app, const CommandTable& table) : app_(app), table_(table) {}

  // False for an unknown name (nothing replied; the shell answers "not found").
  bool dispatch(shell::Invocation invocation);

 private:
  App& app_;
  const CommandTable& table_;
};

}  // namespace app
