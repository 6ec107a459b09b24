#pragma once

#include <mutex>
#include <optional>

#include "base/supervision/end_child.h"
#include "platform/process.h"

namespace base {

// One tracked child process, guarded for the tasks that start, stop and watch it.
struct ChildSlot {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};

}  // namespace base
