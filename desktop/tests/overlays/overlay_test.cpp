// The overlay windows: where they appear, showing again instead of creating twice, closing
// through the close hook, and the background notice left for the main window.
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/task_runtime.h"
#include "app/webview_hooks.h"
#include "commands/desktop_integration/background_notice.h"
#include "commands/overlays/overlay_commands.h"
#include "support/recording_shell.h"
#include "support/temp_home.h"
#include "webview/browser/browser_shell.h"

namespace {

namespace ov = commands::overlays;
using common::Json;

// Keeps windows by label like the real backends, refusing a label it holds already.
class WindowShell : public testing_support::RecordingShell {
 public:
  // visible starts true, as a freshly created window is shown. position is the one given at
  // creation, and later shows do not change it.
  struct Window {
    bool visible = true;
    std::optional<shell::Position> position;
  };
  // Returned by primary_monitor. Null stands for no known monitor.
  std::optional<shell::Monitor> monitor;
  // Called by request_close_window with the label. When it is unset, a close is only logged.
  std::function<void(const std::string&)> on_close;
  std::map<std::string, Window> windows;
  // Counted before the duplicate check, so refused creations are counted too. That lets
  // OverlappingShowsMakeOneWindow prove only one attempt was made.
  int creations = 0;
  std::vector<std::string> ops;

  // The lock is held through the sleep, so creations run one at a time. A duplicate label gets the
  // same error text as the browser backend.
  common::Status create_window(const desktop_ui::WindowConfig& config,
                               std::optional<shell::Position> position) override {
    std::lock_guard lock(mutex);
    ++creations;
    // Widens the gap between a lookup and a creation, where a second show would slip in.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!windows.emplace(std::string(config.label), Window{true, position}).second) {
      return common::Error{"a window with the label " + std::string(config.label) +
                           " already exists"};
    }
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex);
    return windows.count(std::string(label)) > 0;
  }
  common::Status show_window(std::string_view l) override { return op("show", l, true); }
  common::Status hide_window(std::string_view l) override { return op("hide", l, false); }
  common::Status unminimize_window(std::string_view l) override { return op("unminimize", l); }
  common::Status focus_window(std::string_view l) override { return op("focus", l); }
  // Does not touch windows itself, so any change in visibility comes only from on_close.
  common::Status request_close_window(std::string_view l) override {
    ops.push_back("close " + std::string(l));
    if (on_close) on_close(std::string(l));
    return {};
  }
  std::optional<shell::Monitor> primary_monitor() override { return monitor; }

 private:
  // The operation is logged even when the label is unknown, and then fails. Only show and hide
  // pass a visibility, so unminimize and focus leave visible as it is.
  common::Status op(const char* name, std::string_view label, std::optional<bool> visible = {}) {
    std::lock_guard lock(mutex);
    ops.push_back(std::string(name) + " " + std::string(label));
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return common::Error{"window not found"};
    if (visible) it->second.visible = *visible;
    return {};
  }
  std::mutex mutex;
};

TEST(OverlayPosition, BottomRightOfThePrimaryMonitor) {
  struct Case {
    std::optional<shell::Monitor> monitor;
    shell::Position prompt;
    shell::Position reminder;
  };
  const std::vector<Case> cases = {
      {shell::Monitor{1920, 1080, 1.0}, {1484, 656}, {1527, 599}},
      {shell::Monitor{1920, 1080, 1.5}, {844, 296}, {887, 239}},
      {std::nullopt, {80, 80}, {80, 80}},
  };
  for (const auto& c : cases) {
    auto p = ov::overlay_position(ov::kPromptOverlay, c.monitor);
    auto r = ov::overlay_position(ov::kReminderOverlay, c.monitor);
    EXPECT_EQ(std::pair(p.x, p.y), std::pair(c.prompt.x, c.prompt.y));
    EXPECT_EQ(std::pair(r.x, r.y), std::pair(c.reminder.x, c.reminder.y));
  }
}

TEST(OverlayCommands, ShowCreatesOnceThenShowsAgainAndCloseGoesThroughTheHook) {
  WindowShell shell;
  shell.monitor = shell::Monitor{1920, 1080, 1.0};
  // ops stays empty, so close_overlay must not request a close for a window that does not exist.
  ov::close_overlay(shell, ov::kPromptOverlay);
  EXPECT_TRUE(shell.ops.empty()) << "closing an overlay never created does nothing";

  ASSERT_TRUE(ov::show_overlay(shell, ov::kPromptOverlay));
  ASSERT_EQ(shell.windows.count("prompt-overlay"), 1u);
  EXPECT_EQ(shell.windows["prompt-overlay"].position->x, 1484);

  // The hook hides the window instead of destroying it, so the next show finds the window and does
  // not create it again.
  shell.on_close = [&](const std::string& label) { (void)shell.hide_window(label); };
  ov::close_overlay(shell, ov::kPromptOverlay);
  EXPECT_FALSE(shell.windows["prompt-overlay"].visible);
  shell.ops.clear();
  // Removing the monitor would move a newly created window to (80, 80). Finding x still at 1484
  // proves no second creation took place.
  shell.monitor = std::nullopt;
  ASSERT_TRUE(ov::show_overlay(shell, ov::kPromptOverlay));
  EXPECT_EQ(shell.ops, (std::vector<std::string>{"show prompt-overlay", "unminimize prompt-overlay",
                                                 "focus prompt-overlay"}));
  EXPECT_TRUE(shell.windows["prompt-overlay"].visible);
  EXPECT_EQ(shell.windows["prompt-overlay"].position->x, 1484) << "kept where it was";
  EXPECT_EQ(shell.creations, 1);
}

// Four threads race on one label. Without serialising the lookup and the creation in show_overlay,
// a losing thread would get the "already exists" error and count as a failure.
TEST(OverlayCommands, OverlappingShowsMakeOneWindow) {
  WindowShell shell;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!ov::show_overlay(shell, ov::kReminderOverlay)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shell.creations, 1);
  EXPECT_EQ(failures, 0);
}

// The show commands must be registered Async and the close commands Sync.
TEST(OverlayCommands, RegisteredWithTheirKinds) {
  app::CommandTable table;
  ov::register_overlay_commands(table);
  for (auto [name, exec] : {std::pair{"show_prompt_overlay", app::Exec::Async},
                            std::pair{"show_reminder_overlay", app::Exec::Async},
                            std::pair{"close_prompt_overlay", app::Exec::Sync},
                            std::pair{"close_reminder_overlay", app::Exec::Sync}}) {
    const auto* found = table.find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->exec, exec) << name;
  }
}

// Closing an overlay hides it but emits no event and sets no notice. Only closing the main window
// emits show-background-notice and marks it shown.
TEST(OverlayCommands, ClosingAnOverlayLeavesTheBackgroundNoticeForTheMainWindow) {
  testing_support::TempHome home;
  WindowShell shell;
  app::TaskRuntime runtime;
  app::App app(shell, runtime);
  ASSERT_TRUE(ov::show_overlay(shell, ov::kPromptOverlay));
  ASSERT_TRUE(ov::show_overlay(shell, ov::kReminderOverlay));
  EXPECT_TRUE(app::handle_close_requested(app, "prompt-overlay"));
  EXPECT_TRUE(app::handle_close_requested(app, "reminder-overlay"));
  EXPECT_FALSE(shell.windows["prompt-overlay"].visible);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(commands::is_background_notice_shown());

  // A default Window makes main exist and visible, so handle_close_requested can find it.
  shell.windows["main"] = {};
  EXPECT_TRUE(app::handle_close_requested(app, "main"));
  EXPECT_TRUE(shell.saw("show-background-notice", true));
  EXPECT_TRUE(commands::is_background_notice_shown());
}

}  // namespace

namespace {

// The browser backend writes one line to out for each window it announces and one for each window
// it hides.
TEST(OverlayCommands, BrowserBackendRefusesASecondWindowOfALabelAndAnnouncesItsPage) {
  std::ostringstream out;
  auto made = shell::make_browser_shell(shell::BrowserShellOptions{{}, &out, 0, {}, false});
  ASSERT_TRUE(made) << made.error().message;
  auto& browser = **made;
  const auto origin = "http://127.0.0.1:" + std::to_string(browser.port());
  ASSERT_TRUE(ov::show_overlay(browser, ov::kReminderOverlay));
  // Calling create_window directly, without show_overlay, reaches the backend's own duplicate
  // check.
  auto again = browser.create_window(*desktop_ui::find_window("reminder-overlay"), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a window with the label reminder-overlay already exists");
  ASSERT_TRUE(browser.hide_window("reminder-overlay"));
  // Showing again after a hide announces the same page URL again instead of failing as a second
  // creation.
  ASSERT_TRUE(ov::show_overlay(browser, ov::kReminderOverlay));
  EXPECT_EQ(out.str(), "QUENMARLE_WINDOW=reminder-overlay " + origin +
                           "/reminder-overlay.html\n"
                           "QUENMARLE_WINDOW_HIDDEN=reminder-overlay\n"
                           "QUENMARLE_WINDOW=reminder-overlay " +
                           origin + "/reminder-overlay.html\n");
}

}  // namespace
