#pragma once

#include <cstdlib>

namespace testing_support {

// While it lives, the application's setup hook does not run the start-up task, which would
// clear and take the real service and gateway ports. It must outlive the task runtime: the
// task reads it when it runs.
struct SkipStartupTask {
  SkipStartupTask() {
    ::setenv("QUENMARLE_E2E", "1", 1);
    ::setenv("QUENMARLE_E2E_SKIP_STARTUP_TASK", "1", 1);
  }
  ~SkipStartupTask() {
    ::unsetenv("QUENMARLE_E2E");
    ::unsetenv("QUENMARLE_E2E_SKIP_STARTUP_TASK");
  }
  SkipStartupTask(const SkipStartupTask&) = delete;
  SkipStartupTask& operator=(const SkipStartupTask&) = delete;
};

}  // namespace testing_support
