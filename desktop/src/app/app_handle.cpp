/*
 * Rejects event names with characters outside the allowed set before the shell sends the event,
 * and passes background tasks straight to the task runtime.
 */
#include "app/app_handle.h"

#include <utility>

#include "app/task_runtime.h"

namespace app {

common::Status App::emit(std::string_view event, const common::Json& payload) const {
  if (!shell::valid_event_name(event)) {
    return common::Error{
        "Event name must include only alphanumeric characters, `-`, `/`, `:` "
        "and `_`."};
  }
  return shell_.emit(event, payload);
}

void App::spawn(std::function<void()> task) const {
  runtime_.spawn(std::move(task));
}

}  // namespace app
