/*
 * Covers start-up helpers: clearing webview caches when the UI version changes, choosing the
 * backend and the browser port from arguments and environment values, and the text and files
 * written on a panic or a failed start. The cache tests build a webview profile under the data
 * folder and compare the .last-ui-version marker with the running version. The panic tests check
 * the record formats as strings, then check that the report functions append to panic.log rather
 * than replace it.
 */
#include "app/launch.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/panic.h"
#include "common/fs.h"
#include "support/temp_home.h"
#include "webview/browser/browser_shell.h"

namespace {

namespace fs = std::filesystem;

class CacheClearTest : public ::testing::Test {
 protected:
  // Two cache folders, each with a nested file, plus LocalStorage, which a version change must
  // leave in place.
  void make_caches() {
    for (const char* name : {"Cache", "Code Cache"}) {
      fs::create_directories(dir_ / "EBWebView" / "Default" / name / "sub");
      std::ofstream(dir_ / "EBWebView" / "Default" / name / "sub" / "f") << "x";
    }
    std::ofstream(dir_ / "EBWebView" / "Default" / "LocalStorage") << "keep";
  }
  testing_support::TempHome home_;
  fs::path dir_ = home_.data() / "ai.dravimor.velmoran";
};

TEST_F(CacheClearTest, FirstStartWritesTheMarker) {
  // With no marker and no caches, the call just writes the version.
  app::clear_webview_cache_on_upgrade(dir_, "0.1.349");
  EXPECT_EQ(common::read_file(dir_ / ".last-ui-version").value_or(""), "0.1.349");
}

TEST_F(CacheClearTest, SameVersionWithWhiteSpaceKeepsTheCaches) {
  make_caches();
  // The marker differs from the version only by surrounding white space, so the caches stay. The
  // marker's bytes are unchanged afterwards.
  ASSERT_TRUE(common::write_file_atomic(dir_ / ".last-ui-version", " 0.1.349\r\n"));
  app::clear_webview_cache_on_upgrade(dir_, "0.1.349");
  EXPECT_TRUE(fs::exists(dir_ / "EBWebView" / "Default" / "Cache"));
  EXPECT_EQ(common::read_file(dir_ / ".last-ui-version").value_or(""), " 0.1.349\r\n");
}

TEST_F(CacheClearTest, OtherVersionRemovesBothCachesOnly) {
  make_caches();
  // Code Cache is removed first, so the clear must also work when one of the two folders is
  // absent.
  fs::remove_all(dir_ / "EBWebView" / "Default" / "Code Cache");
  ASSERT_TRUE(common::write_file_atomic(dir_ / ".last-ui-version", "0.1.300"));
  app::clear_webview_cache_on_upgrade(dir_, "0.1.349");
  EXPECT_FALSE(fs::exists(dir_ / "EBWebView" / "Default" / "Cache"));
  EXPECT_TRUE(fs::exists(dir_ / "EBWebView" / "Default" / "LocalStorage"));
  EXPECT_EQ(common::read_file(dir_ / ".last-ui-version").value_or(""), "0.1.349");
}

TEST(Startup, WebViewDataFolderUsesTheIdentifier) {
  testing_support::TempHome home;
  EXPECT_EQ(app::webview_data_dir(), home.data() / "ai.dravimor.velmoran");
}

TEST(Startup, BackendChoice) {
  using app::Backend;
  // With no arguments and no second value, a non-empty third value picks Gtk and a null or empty
  // one picks Browser. The second value overrides the third, and a --backend= argument overrides
  // both, even after other arguments.
  EXPECT_EQ(app::choose_backend({}, nullptr, ":1"), Backend::Gtk);
  EXPECT_EQ(app::choose_backend({}, nullptr, nullptr), Backend::Browser);
  EXPECT_EQ(app::choose_backend({}, nullptr, ""), Backend::Browser);
  EXPECT_EQ(app::choose_backend({}, "browser", ":1"), Backend::Browser);
  EXPECT_EQ(app::choose_backend({"--backend=browser"}, nullptr, ":1"), Backend::Browser);
  EXPECT_EQ(app::choose_backend({"--restarting", "--backend=gtk"}, "browser", ":1"), Backend::Gtk);
}

TEST(Startup, BrowserPortSetting) {
  // Unset or empty means the default port; value_or(1) would expose an error as 1.
  EXPECT_EQ(app::choose_browser_port(nullptr).value_or(1), shell::kDefaultBrowserPort);
  EXPECT_EQ(app::choose_browser_port("").value_or(1), shell::kDefaultBrowserPort);
  EXPECT_EQ(app::choose_browser_port("0").value_or(1), 0);
  EXPECT_EQ(app::choose_browser_port("65535").value_or(1), 65535);
  // Each bad text is refused whole, whether it is out of range, signed, spaced, trailed by letters
  // or overflowing. The message quotes the input as given.
  for (const char* bad : {"65536", "-1", "+80", " 80", "80x", "eighty", "99999999999"}) {
    auto port = app::choose_browser_port(bad);
    ASSERT_FALSE(port) << bad;
    EXPECT_EQ(port.error().message,
              std::string("QUENMARLE_BROWSER_PORT is not a port number: \"") + bad + "\"");
  }
}

TEST(Panic, RecordFormats) {
  // Empty location and payload print as the unknown placeholders. The backtrace is copied as
  // given, and each record starts with a newline that separates it from the one before.
  EXPECT_EQ(app::panic_record("2025-03-01 14:05:09.123", "", "", "  frame\n"),
            "\n=== PANIC at 2025-03-01 14:05:09.123 ===\nLocation: (unknown location)\n"
            "Payload:  (unknown payload)\nBacktrace:\n  frame\n");
  EXPECT_EQ(app::panic_record("t", "a.cpp:3:7", "boom", ""),
            "\n=== PANIC at t ===\nLocation: a.cpp:3:7\nPayload:  boom\nBacktrace:\n");
  EXPECT_EQ(app::startup_error_record("t", "no display"),
            "\n=== STARTUP ERROR at t ===\nError: no display\n");
  // Length 23, with a space at index 10 and a dot at 19, fits the date, time and milliseconds
  // layout of the first record.
  auto ts = app::panic_timestamp();
  ASSERT_EQ(ts.size(), 23u);
  EXPECT_EQ(ts[10], ' ');
  EXPECT_EQ(ts[19], '.');
}

TEST(Panic, StartupErrorIsAppendedEvenWithoutTheFolder) {
  testing_support::TempHome home;
  auto logs = home.root() / "new" / "logs";
  // The logs folder does not exist yet; the first report creates it, and the second appends after
  // it.
  app::report_startup_error(logs, "first");
  app::report_startup_error(logs, "second");
  auto text = common::read_file(logs / "panic.log").value_or("");
  EXPECT_NE(text.find("Error: first\n"), std::string::npos);
  EXPECT_LT(text.find("Error: first"), text.find("Error: second"));
  EXPECT_EQ(text.front(), '\n');
}

TEST(Panic, TheBoxSaysWhetherTheStartFailedOrTheRunningAppDid) {
  struct Case {
    bool running;
    app::PanicEnd end;
    std::string opening;
  } cases[] = {
      {false, app::PanicEnd::Process, "Quenmarle failed to start.\n\n"},
      {false, app::PanicEnd::Task, "Quenmarle failed to start.\n\n"},
      {true, app::PanicEnd::Process, "Quenmarle stopped after an unexpected error.\n\n"},
      {true, app::PanicEnd::Task, "Quenmarle met an unexpected error. It is still running"},
  };
  for (const auto& c : cases) {
    // Whether the app was running picks the opening. PanicEnd matters only while running, where
    // Task says the app goes on. Every text ends with the log path.
    const auto text = app::fatal_box_text("/logs/panic.log", c.running, c.end);
    EXPECT_TRUE(text.starts_with(c.opening)) << text;
    EXPECT_TRUE(
        text.ends_with("written to:\n/logs/panic.log\n\nPlease share this file when "
                       "reporting the issue."))
        << text;
  }
}

TEST(Panic, ReportAppendsARecordWithItsBacktrace) {
  testing_support::TempHome home;
  auto logs = home.root() / "logs";
  // The hook is installed first so report_panic knows which folder to write to.
  app::install_panic_hook(logs);
  app::report_panic("task exploded");
  app::report_panic("again");
  auto text = common::read_file(logs / "panic.log").value_or("");
  // rfind at position 0 checks that the file starts with a record header.
  EXPECT_EQ(text.rfind("\n=== PANIC at ", 0), 0u);
  EXPECT_NE(text.find("Location: (unknown location)\nPayload:  task exploded\nBacktrace:\n"),
            std::string::npos);
  // The second record follows the first, so reports append rather than overwrite.
  EXPECT_LT(text.find("task exploded"), text.find("Payload:  again"));
}

}  // namespace
