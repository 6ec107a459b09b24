// A folder's kept normal form against a hostile file system: whatever is moved, linked or
// removed between two requests, the kept answer is the one a fresh resolution gives.
#include "velmoran/core/folder_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "test_support.h"
#include "velmoran/core/targets.h"

namespace velmoran::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One way the file system is changed after the folder's answer has been kept; apply receives the
// canonical temp base.
struct Change {
  const char* name;
  std::function<void(const fs::path& base)> apply;  // once base/home/guard was resolved
};

// Every change runs twice: once with the folder named directly and once through the 'via' link to
// 'home'. A fresh layout each time keeps one change from leaking into the next.
TEST(FolderResolution, KeptAnswerFollowsEveryChange) {
  const std::vector<Change> changes = {
      {"nothing changed", [](const fs::path&) {}},
      {"folder renamed, link left at its name",
       [](const fs::path& b) {
         fs::rename(b / "home/guard", b / "home/moved");
         fs::create_directory_symlink(b / "home/moved", b / "home/guard");
       }},
      {"folder replaced by a link elsewhere",
       [](const fs::path& b) {
         fs::remove_all(b / "home/guard");
         fs::create_directory_symlink(b / "other", b / "home/guard");
       }},
      {"folder replaced by a relative link",
       [](const fs::path& b) {
         fs::rename(b / "home/guard", b / "home/moved");
         fs::create_directory_symlink("moved", b / "home/guard");
       }},
      {"parent renamed, link left at its name",
       [](const fs::path& b) {
         fs::rename(b / "home", b / "home2");
         fs::create_directory_symlink(b / "home2", b / "home");
       }},
      {"parent replaced by a link to a look-alike",
       [](const fs::path& b) {
         fs::rename(b / "home", b / "home2");
         fs::create_directories(b / "other/guard");
         fs::create_directory_symlink(b / "other", b / "home");
       }},
      {"folder made anew",
       [](const fs::path& b) {
         fs::remove_all(b / "home/guard");
         fs::create_directory(b / "home/guard");
       }},
      {"folder removed", [](const fs::path& b) { fs::remove_all(b / "home/guard"); }},
      {"folder renamed, nothing left",
       [](const fs::path& b) { fs::rename(b / "home/guard", b / "home/moved"); }},
      {"link on the way turned to a look-alike",
       [](const fs::path& b) {
         fs::create_directories(b / "other/guard");
         fs::remove(b / "via");
         fs::create_directory_symlink(b / "other", b / "via");
       }},
      {"folder replaced by a dangling link",
       [](const fs::path& b) {
         fs::remove_all(b / "home/guard");
         fs::create_directory_symlink(b / "nowhere", b / "home/guard");
       }},
  };
  // Each folder is named both directly and through a link on the way ("via" -> "home").
  for (const Change& change : changes) {
    for (const char* name : {"home/guard", "via/guard"}) {
      TempDir dir;
      // Canonical, so the expected answer has no link in its base and can be compared as text.
      const fs::path base = fs::canonical(dir.path());
      fs::create_directories(base / "home/guard");
      fs::create_directories(base / "other");
      fs::create_directory_symlink(base / "home", base / "via");
      const std::string text = (base / name).string();
      const std::string where = (base / "home/guard").string();
      // Before any change, both names resolve to the real home/guard, so links along the way are
      // followed. The second call gives the same answer from what was kept.
      ASSERT_EQ(resolved_folder(text), where) << change.name << ", " << name;
      ASSERT_EQ(resolved_folder(text), where) << change.name << ", " << name;  // as kept
      change.apply(base);
      // After the change, the answer must equal a fresh normalize_path of the same text. This
      // holds whether the folder moved, became a link or a dangling link, or vanished. Asking
      // twice checks that the second answer agrees too.
      EXPECT_EQ(resolved_folder(text), normalize_path(text)) << change.name << ", " << name;
      EXPECT_EQ(resolved_folder(text), normalize_path(text))
          << change.name << ", " << name << " (again)";
    }
  }
}

TEST(FolderResolution, ResolvesAnewOnlyWhenTheFolderChanged) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "a/workspace";
  int made = 0;
  // The second argument is called when the folder is resolved anew; made counts those calls, and
  // each call recreates the folder.
  const auto make = [&] {
    ++made;
    fs::create_directories(folder);
  };
  EXPECT_EQ(resolved_folder(folder.string(), make), folder.string());
  EXPECT_EQ(resolved_folder(folder.string(), make), folder.string());
  // The repeated request used the kept answer, so make ran once.
  EXPECT_EQ(made, 1);
  fs::remove_all(folder);
  // Removing the folder counts as a change: the answer is worked out again, and make runs a second
  // time and recreates the folder.
  EXPECT_EQ(resolved_folder(folder.string(), make), folder.string());
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(FolderResolution, TextsNotKeptAreStillResolved) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  // Each text must still match normalize_path on every call: one with a trailing slash, one with
  // '..', one with '//.', a bare link, and a Windows-style path that is absent here.
  for (const std::string& text :
       {(base / "link/").string(), (base / "x/../link").string(), (base / "link//.").string(),
        (base / "link").string(), std::string("C:/Users/me/workspace")}) {
    EXPECT_EQ(resolved_folder(text), normalize_path(text)) << text;
    EXPECT_EQ(resolved_folder(text), normalize_path(text)) << text << " (again)";
  }
}

}  // namespace
}  // namespace velmoran::core
