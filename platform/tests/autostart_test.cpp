/*
 * Tests the autostart desktop entry. The cases cover its text and Exec quoting, its path under
 * XDG_CONFIG_HOME, writing, replacing and removing it, and hiding another program's entry. The
 * filesystem tests point XDG_CONFIG_HOME at a temporary folder named by process id and clear that
 * folder at start and end.
 */
#include "platform/autostart.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "env_guard.h"
#include "platform/agent_autostart.h"

namespace fs = std::filesystem;

TEST(Autostart, ExecPathIsQuotedAndEscaped) {
  // In the expected Exec lines, the path sits in double quotes. A quote, $, ` or backslash gets a
  // backslash escape, and every backslash is then doubled again, while % becomes %%. For example,
  // the path /a\b is written as Exec="/a\\\\b", four backslashes in the file.
  struct Case {
    const char* exe;
    const char* exec_line;
  } cases[] = {
      {"/opt/quen marle/app", "Exec=\"/opt/quen marle/app\"\n"},
      {"/a/\"b\"$c`d", "Exec=\"/a/\\\\\"b\\\\\"\\\\$c\\\\`d\"\n"},
      {"/a\\b", "Exec=\"/a\\\\\\\\b\"\n"},
      {"/100%/x", "Exec=\"/100%%/x\"\n"},
  };
  for (const auto& c : cases) {
    auto text = platform::autostart_entry_text(c.exe);
    EXPECT_NE(text.find(c.exec_line), std::string::npos) << c.exe << "\n" << text;
    // rfind from position 0 returns 0 only when the text starts with the [Desktop Entry] header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  }
}

TEST(Autostart, WriteReplaceAndRemove) {
  auto dir = fs::temp_directory_path() / ("qm-autostart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ScopedEnv config("XDG_CONFIG_HOME", dir.string());
  auto entry = dir / "autostart" / "quenmarle.desktop";
  EXPECT_EQ(platform::autostart_entry_path(), entry);
  EXPECT_FALSE(platform::autostart_entry_exists());
  // Removing an entry that does not exist counts as success.
  EXPECT_TRUE(platform::remove_autostart_entry());

  ASSERT_TRUE(platform::write_autostart_entry("/old/app"));
  // The second write replaces the first entirely, so no trace of /old/app remains.
  ASSERT_TRUE(platform::write_autostart_entry("/new path/app"));
  EXPECT_TRUE(platform::autostart_entry_exists());
  auto text = common::read_file(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/new path/app\""), std::string::npos);
  EXPECT_EQ(text->find("/old/app"), std::string::npos);

  ASSERT_TRUE(platform::remove_autostart_entry());
  EXPECT_FALSE(platform::autostart_entry_exists());
  fs::remove_all(dir);
}

TEST(AgentAutostart, HidesOnlyTheDesktopEntryAndKeepsTheRest) {
  auto dir = fs::temp_directory_path() / ("qm-agent-autostart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ScopedEnv config("XDG_CONFIG_HOME", dir.string());
  // With no entry file, disabling reports no change, and no agent.service user unit is found in
  // the empty folder.
  EXPECT_FALSE(platform::disable_autostart_entry("agent"));  // no entry: nothing to change
  EXPECT_FALSE(platform::user_unit_present("agent.service"));

  // Hidden=true is added at the end of the [Desktop Entry] group, before the next group. An
  // existing Hidden=false is rewritten in place. An entry already hidden is left byte for byte and
  // reports false.
  struct Case {
    const char* before;
    const char* after;
    bool changed;
  } cases[] = {
      {"[Desktop Entry]\nExec=a\n[Other]\nKey=1\n",
       "[Desktop Entry]\nExec=a\nHidden=true\n[Other]\nKey=1\n", true},
      {"[Desktop Entry]\nHidden=false\nExec=a\n", "[Desktop Entry]\nHidden=true\nExec=a\n", true},
      {"[Desktop Entry]\nHidden=true\n", "[Desktop Entry]\nHidden=true\n", false},
  };
  auto entry = dir / "autostart" / "agent.desktop";
  fs::create_directories(entry.parent_path());
  for (const auto& c : cases) {
    ASSERT_TRUE(common::write_file_atomic(entry, c.before));
    EXPECT_EQ(platform::disable_autostart_entry("agent"), c.changed) << c.before;
    EXPECT_EQ(*common::read_file(entry), c.after) << c.before;
  }
  fs::remove_all(dir);
}
