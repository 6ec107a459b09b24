#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace base {

// One tracked child process, guarded for the tasks that start, stop and watch it.
struct ChildSlot {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};

// A child let go of is still ended and reaped, never left running untracked.
inline void end_child(platform::ChildProcess& child) {
  child.kill();
  (void)child.wait_for(std::chrono::seconds(5));
}

}  // namespace base
