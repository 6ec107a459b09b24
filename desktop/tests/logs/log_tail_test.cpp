// The log tails shown on the Services screen: the last lines only, secrets never.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/logs/log_commands.h"
#include "env_guard.h"

namespace fs = std::filesystem;
using commands::logs::log_tail;

namespace {

class LogTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-log-tail-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // No real configuration's tokens are read while redacting.
    data_.emplace("XDG_DATA_HOME", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& text) {
    auto path = dir_ / "app.log";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
  std::optional<ScopedEnv> data_;
};

TEST_F(LogTailTest, KeepsTheLastLinesWithoutLineEnds) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + "\r\n";
  auto tail = log_tail(write(text), 200);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 200u);
  EXPECT_EQ(tail->front(), "line 51");
  EXPECT_EQ(tail->back(), "line 250");

  auto short_tail = log_tail(write("only\nlast without newline"), 200);
  ASSERT_TRUE(short_tail);
  EXPECT_EQ(*short_tail, (std::vector<std::string>{"only", "last without newline"}));
}

TEST_F(LogTailTest, ReadsOnlyTheEndOfALargeLogAndNeverAPartialLine) {
  std::string text(3u << 20, 'x');  // one huge first line
  text += "\nsecond\nthird\n";
  auto tail = log_tail(write(text), 200);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, (std::vector<std::string>{"second", "third"}));
}

TEST_F(LogTailTest, RedactsSecretsAndReportsAMissingFile) {
  auto tail = log_tail(
      write("Authorization: Bearer abcdefghijklmnop0123\nkey sk-abcdefghijklmnopqrstuv\n"));
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ(tail->at(0).find("abcdefghijklmnop0123"), std::string::npos) << tail->at(0);
  EXPECT_EQ(tail->at(1).find("sk-abcdefghijklmnopqrstuv"), std::string::npos) << tail->at(1);
  EXPECT_NE(tail->at(0).find("[REDACTED]"), std::string::npos);

  EXPECT_FALSE(log_tail(dir_ / "missing.log"));
}

TEST_F(LogTailTest, AppLogFallsBackToTheNewestRolledFile) {
  using commands::logs::app_log_to_read;
  auto logs = dir_ / "logs";
  fs::create_directories(logs);
  EXPECT_EQ(app_log_to_read(logs), logs / "app.log");
  for (const char* name : {"app.log.2026-12-01", "app.log.2026-12-13", "app.log.2026-11-30"}) {
    std::ofstream(logs / name) << name << "\n";
  }
  EXPECT_EQ(app_log_to_read(logs), logs / "app.log.2026-12-13");
  std::ofstream(logs / "app.log") << "today\n";
  EXPECT_EQ(app_log_to_read(logs), logs / "app.log");
}

}  // namespace
