/*
 * Checks that app_data_dir and logs_dir sit under XDG_DATA_HOME when it is set, and that the data
 * folder falls back to HOME/.local/share when it is unset.
 */
#include "platform/app_folders.h"

#include <gtest/gtest.h>

#include "env_guard.h"

TEST(AppFolders, UnderTheLocalDataFolder) {
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv data("XDG_DATA_HOME", "/data/xdg");
  EXPECT_EQ(platform::app_data_dir(), "/data/xdg/dravimor-velmoran");
  EXPECT_EQ(platform::logs_dir(), "/data/xdg/DravimorVelmoran/logs");
}

TEST(AppFolders, DefaultDataHomeBelowHome) {
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(platform::app_data_dir(), "/home/tester/.local/share/dravimor-velmoran");
}
