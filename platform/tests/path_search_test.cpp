/*
 * Tests the PATH helpers. path_dirs splits PATH and drops empty entries. find_all_on_path lists
 * executable regular files in PATH order, each once. find_in returns the first match. The fixture
 * makes folders a, b and c under a temporary root, and restores PATH afterwards, or unsets it if
 * it was unset.
 */
#include "platform/path_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class PathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-path-search-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "c");
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    had_path_ = old != nullptr;
  }
  void TearDown() override {
    if (had_path_) {
      ::setenv("PATH", old_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    fs::remove_all(root_);
  }
  // Writes a small shell script and sets its mode to 0755 or 0644, so only the executable flag
  // differs between calls.
  fs::path file(const std::string& dir, const std::string& name, bool executable) {
    auto p = root_ / dir / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  fs::path root_;
  std::string old_path_;
  bool had_path_ = false;
};

TEST_F(PathSearch, FindsExecutablesInPathOrderOnceEach) {
  file("a", "tool", false);  // not executable: skipped
  auto in_b = file("b", "tool", true);
  auto in_c = file("c", "tool", true);
  fs::create_directories(root_ / "a" / "dir");
  // The PATH "a::b:c:b" has five fields, one of them empty, so path_dirs keeps four, including the
  // repeated b. find_all_on_path then skips a's non-executable tool and the second b, giving
  // {b/tool, c/tool}.
  std::string path = (root_ / "a").string() + "::" + (root_ / "b").string() + ":" +
                     (root_ / "c").string() + ":" + (root_ / "b").string();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(platform::path_dirs().size(), 4u) << "empty entries are left out";
  EXPECT_EQ(platform::find_all_on_path("tool"), (std::vector<fs::path>{in_b, in_c}));
  EXPECT_EQ(platform::find_in(platform::path_dirs(), "tool"), in_b);
  // a/dir has the right name but is a folder, so it is not a match.
  EXPECT_EQ(platform::find_in(platform::path_dirs(), "dir"), std::nullopt) << "a folder";
  EXPECT_EQ(platform::find_in(platform::path_dirs(), "missing"), std::nullopt);
  ::unsetenv("PATH");
  // With PATH unset, there are no folders and nothing is found.
  EXPECT_TRUE(platform::path_dirs().empty());
  EXPECT_TRUE(platform::find_all_on_path("tool").empty());
}

}  // namespace
