#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/task_runtime.h"
#include "app/webview_hooks.h"
#include "common/fs.h"
#include "support/capture.h"
#include "support/log_capture.h"
#include "support/skip_startup_task.h"
#include "support/temp_home.h"
#include "webview/browser/browser_shell.h"

namespace {

using common::Json;
using testing_support::Capture;

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest()
      : shell_(*shell::make_browser_shell({})),
        app_(*shell_, runtime_),
        table_(app::build_command_table()),
        dispatcher_(app_, table_) {}

  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    Capture c;
    EXPECT_TRUE(dispatcher_.dispatch(c.call(name, std::move(args)))) << name;
    return c.wait();
  }

  testing_support::TempHome home_;
  app::TaskRuntime runtime_;
  std::unique_ptr<shell::BrowserShell> shell_;
  app::App app_;
  app::CommandTable table_;
  app::Dispatcher dispatcher_;
};

TEST_F(ShellCommandsTest, BackgroundNoticeMarker) {
  auto data_dir = home_.data() / "dravimor-velmoran";
  EXPECT_FALSE(std::filesystem::exists(data_dir));
  EXPECT_EQ(call("should_show_background_notice"), std::make_pair(true, Json(true)));
  EXPECT_EQ(call("dismiss_background_notice"), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(common::read_file(data_dir / "background_notice_shown").value_or(""), "shown");
  EXPECT_EQ(call("should_show_background_notice"), std::make_pair(true, Json(false)));
}

TEST_F(ShellCommandsTest, AFolderInPlaceOfTheMarkerCountsAsShown) {
  std::filesystem::create_directories(home_.data() / "dravimor-velmoran" /
                                      "background_notice_shown");
  EXPECT_EQ(call("should_show_background_notice").second, false);
}

TEST_F(ShellCommandsTest, AutostartFollowsTheFlag) {
  auto entry = home_.config() / "autostart" / "quenmarle.desktop";
  EXPECT_EQ(call("get_autostart_enabled").second, false);
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", true}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(call("get_autostart_enabled").second, true);
  auto text = common::read_file(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"" + std::filesystem::canonical("/proc/self/exe").string() + "\""),
            std::string::npos);
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", false}}).second, nullptr);
  EXPECT_EQ(call("get_autostart_enabled").second, false);
  // Removing again, with nothing there, still succeeds.
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", false}}).first, true);
  auto missing = call("set_autostart_enabled");
  EXPECT_EQ(missing, std::make_pair(false, Json("invalid args `enabled` for command "
                                                "`set_autostart_enabled`: command "
                                                "set_autostart_enabled missing required key "
                                                "enabled")));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ShellCommandsTest, FrontendLogIgnoresExtraKeysAndRefusesNull) {
  EXPECT_EQ(call("frontend_log", {{"message", "hello"}, {"extra", 1}}).first, true);
  EXPECT_EQ(call("frontend_log", {{"message", nullptr}}).second,
            "invalid args `message` for command `frontend_log`: invalid type: null, expected a "
            "string");
}

TEST_F(ShellCommandsTest, FrontendLogNeverWritesASecret) {
  testing_support::LogCapture log("dravimor_velmoran_app_lib");
  call("frontend_log",
       {{"message", "sign-in {\"apiKey\":\"abc123\"} sk-abcdefghijklmnopqrstuv ok"}});
  EXPECT_TRUE(log.has("info: frontend: sign-in {\"apiKey\":\"[REDACTED]\"} [REDACTED] ok"))
      << (log.lines().empty() ? "" : log.lines().back());
}

TEST_F(ShellCommandsTest, E2eSeamIsAbsentWithoutTheVariable) {
  EXPECT_EQ(table_.find("e2e_emit"), nullptr);
  EXPECT_EQ(table_.find("e2e_dialog_answer"), nullptr);
  EXPECT_NE(table_.find("close_app"), nullptr);
}

TEST_F(ShellCommandsTest, E2eSeamEmitsToEveryPage) {
  ::setenv("QUENMARLE_E2E", "1", 1);
  auto table = app::build_command_table();
  ::unsetenv("QUENMARLE_E2E");
  app::Dispatcher dispatcher(app_, table);
  Capture ok, bad;
  dispatcher.dispatch(
      ok.call("e2e_emit", Json{{"event", "backend-ready"}, {"payload", {{"service_up", true}}}}));
  EXPECT_EQ(ok.wait(), std::make_pair(true, Json(nullptr)));
  dispatcher.dispatch(bad.call("e2e_emit", Json{{"payload", 1}}));
  EXPECT_FALSE(bad.wait().first);
}

TEST(ShellHooks, TrayQuitCleansUpAndEndsTheLoopWithZero) {
  testing_support::TempHome home;
  app::TaskRuntime runtime;
  auto shell = *shell::make_browser_shell({});
  app::App a(*shell, runtime);
  int exits = 0;
  shell::Hooks hooks;
  hooks.exit = [&exits] { ++exits; };
  shell->set_hooks(std::move(hooks));
  shell->post([&a] { app::handle_tray_menu_event(a, "unknown-item"); });
  shell->post([&a] { app::handle_tray_menu_event(a, "quit"); });
  EXPECT_EQ(shell->run(), 0);
  EXPECT_EQ(exits, 1);
}

TEST(ShellHooks, SetupClearsTheAdvancedModeMarker) {
  testing_support::TempHome home;
  auto marker = home.data() / "dravimor-velmoran" / "advanced_mode";
  std::filesystem::create_directories(marker.parent_path());
  std::ofstream(marker) << "1";
  testing_support::SkipStartupTask skip;
  app::TaskRuntime runtime;
  auto shell = *shell::make_browser_shell({});
  app::App a(*shell, runtime);
  ASSERT_TRUE(app::setup_app(a));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
