#pragma once

#include <functional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "webview/shell.h"

namespace app {

class TaskRuntime;

// The running application as hooks, command bodies and background tasks see it.
class App {
 public:
  App(shell::Shell& shell, TaskRuntime& runtime) : shell_(shell), runtime_(runtime) {}

  shell::Shell& shell() const { return shell_; }
  TaskRuntime& runtime() const { return runtime_; }

  // Sends an event to every page of every window; never waits for a page. Senders drop the
  // result.
  common::Status emit(std::string_view event, const common::Json& payload) const;

  // Runs `task` on the task runtime; nobody waits for it.
  void spawn(std::function<void()> task) const;

  // Asks the event loop to end the process with `code`.
  void exit(int code) const { shell_.exit(code); }

 private:
  shell::Shell& shell_;
  TaskRuntime& runtime_;
};

}  // namespace app
