/*
 * Tests known_folders and config_home against HOME and the XDG variables. Absolute XDG values are
 * used as given, while relative ones fall back to the HOME-based defaults, and the roaming folder
 * equals the local one. EnvGuard restores every variable a test touches.
 */
#include "platform/known_folders.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// Records a variable's value when created. On destruction it sets that value back, or unsets the
// variable if it was absent, so the guard must exist before the test changes the variable.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KnownFolders, FollowHomeAndXdgDataHome) {
  EnvGuard home("HOME"), data("XDG_DATA_HOME");
  ::setenv("HOME", "/home/tester", 1);
  ::unsetenv("XDG_DATA_HOME");
  auto f = platform::known_folders();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->profile, "/home/tester");
  EXPECT_EQ(f->local_app_data, "/home/tester/.local/share");
  EXPECT_EQ(f->roaming_app_data, f->local_app_data);
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(platform::known_folders()->local_app_data, "/data/x");
  // A relative XDG value is not a folder the user meant.
  ::setenv("XDG_DATA_HOME", "rel", 1);
  EXPECT_EQ(platform::known_folders()->local_app_data, "/home/tester/.local/share");
}

TEST(KnownFolders, ConfigHomeIgnoresRelativeXdgValue) {
  EnvGuard home("HOME"), config("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(platform::config_home(), "/cfg");
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  EXPECT_EQ(platform::config_home(), "/home/tester/.config");
}

// Only the shape of the fallback root is checked: it is non-empty and absolute.
TEST(KnownFolders, FallbackRootIsAbsolute) {
  auto root = platform::fallback_root();
  ASSERT_FALSE(root.empty());
  EXPECT_TRUE(root.is_absolute());
}

}  // namespace
