#include "app/task_runtime.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/panic.h"
#include "common/fs.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

// Background tasks that are not commands (start-up, watchdog, tray actions) have nobody to
// answer; a throw must still end only the task, with its record in panic.log.
TEST(TaskRuntime, ThrowingTaskEndsAloneAndLeavesAPanicRecord) {
  testing_support::TempHome home;
  auto logs = home.root() / "logs";
  EXPECT_EXIT(
      {
        app::install_panic_hook(logs);
        static std::string box;
        app::set_message_box([](const std::string&, const std::string& text) { box = text; });
        app::mark_app_running();
        app::TaskRuntime runtime(1, 1);
        runtime.spawn([] { throw std::runtime_error("watchdog tick failed"); });
        std::promise<void> ran;
        runtime.spawn([&ran] { ran.set_value(); });
        if (ran.get_future().wait_for(30s) != std::future_status::ready) std::_Exit(2);
        auto record = common::read_file(logs / "panic.log");
        if (!record || record->find("Payload:  watchdog tick failed") == std::string::npos) {
          std::_Exit(3);
        }
        // A failure while running is no failed start, and the app goes on.
        if (!box.starts_with("Quenmarle met an unexpected error. It is still running"))
          std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
