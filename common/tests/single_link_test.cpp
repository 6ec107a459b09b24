/*
 * Tests give_single_link, which returns whether it moved a file. Only a regular file with a second
 * hard link is moved: afterwards the path names a new inode with one link, mode 0600 and the same
 * content. The old inode, still reachable through the other name, is emptied, and no ".relink"
 * file remains. Missing files, single-link files, symbolic links and folders are left as they are,
 * and every case must still return success.
 */
#include "common/single_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace {

namespace fs = std::filesystem;

// lstat reports on a symbolic link itself rather than on what it names.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(GiveSingleLink, OnlyARegularFileWithASecondNameIsMoved) {
  const fs::path dir = fs::temp_directory_path() / ("qm_single_link_" + std::to_string(::getpid()));
  // Clearing first removes leftovers from an earlier run that had the same pid.
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    void (*make)(const fs::path& file, const fs::path& other);
    bool moved;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, false},
      {"one link",
       [](const fs::path& f, const fs::path&) { (void)common::write_file_atomic(f, "secret"); },
       false},
      {"two links",
       [](const fs::path& f, const fs::path& o) {
         (void)common::write_file_atomic(f, "secret", fs::perms(0644));
         // The second name keeps the original inode alive with a link count of two.
         fs::create_hard_link(f, o);
       },
       true},
      // A symbolic link is never followed: what it names stays as it is.
      {"symbolic link to a linked file",
       [](const fs::path& f, const fs::path& o) {
         (void)common::write_file_atomic(o, "secret");
         fs::create_hard_link(o, o.string() + ".2");
         // Here the path is the symlink, and the hard-linked file it names is other, which must
         // stay untouched.
         fs::create_symlink(o, f);
       },
       false},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directories(f); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "folder" / c.name;
    const fs::path other = dir / (std::string(c.name) + ".other");
    c.make(file, other);
    const auto before = stat_of(file);
    auto moved = common::give_single_link(file);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, c.moved);
    if (c.moved) {
      const auto after = stat_of(file);
      // A changed inode number shows the path was given a fresh file rather than altered in place.
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_nlink, 1u);
      // The mode is 0600 even though the original file was 0644.
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_EQ(common::read_file(file).value_or(""), "secret");
      EXPECT_EQ(fs::file_size(other), 0u) << "the old inode is emptied";
      EXPECT_FALSE(fs::exists(file.string() + ".relink"));
    } else if (fs::exists(other)) {
      EXPECT_EQ(common::read_file(other).value_or(""), "secret");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
