#include "app/dispatcher.h"

#include <cstdlib>
#include <exception>
#include <memory>

#include <spdlog/spdlog.h>

#include "app/app_handle.h"
#include "app/panic.h"
#include "app/task_runtime.h"

namespace app {

bool Dispatcher::dispatch(shell::Invocation invocation) {
  const CommandDescriptor* command = table_.find(invocation.command);
  if (!command) return false;
  if (command->exec == Exec::Sync) {
    try {
      command->run(app_, invocation);
    } catch (...) {
      // A failure on the loop's thread ends the process, after the report.
      report_panic(current_exception_text());
      spdlog::shutdown();
      std::_Exit(101);
    }
    return true;
  }
  auto call = std::make_shared<shell::Invocation>(std::move(invocation));
  app_.runtime().spawn([command, call, &app = app_] {
    try {
      command->run(app, *call);
    } catch (...) {
      auto what = current_exception_text();
      report_panic(what, {}, PanicEnd::Task);
      // The page gets an answer instead of a promise that never settles.
      call->responder.reject("Command " + call->command + " failed unexpectedly: " + what);
    }
  });
  return true;
}

}  // namespace app
