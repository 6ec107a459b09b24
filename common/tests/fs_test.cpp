#include "common/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class FileWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_fs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string text_of(const fs::path& p) { return common::read_file(p).value_or("<none>"); }
  static unsigned bits_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  fs::path dir_;
};

// Whoever can write the folder may have planted links; the writer's bytes must land in the
// target only, and a secret's file must end with exactly its mode.
TEST_F(FileWrites, WholeFileWritesNeverFollowLinks) {
  struct Case {
    const char* name;
    bool link_at_target;
    bool link_at_temp;
    bool written;
  };
  const Case cases[] = {
      {"plain file", false, false, true},
      {"link at the target is replaced", true, false, true},
      {"link at the temp name is refused", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "state.json";
    const fs::path outside = dir_ / "outside.txt";
    fs::remove(target);
    fs::remove(target.string() + ".tmp");
    ASSERT_TRUE(common::write_file_atomic(outside, "keep"));
    ASSERT_TRUE(common::write_file_atomic(target, "old", fs::perms(0644)));
    if (c.link_at_target) {
      fs::remove(target);
      fs::create_symlink(outside, target);
    }
    if (c.link_at_temp) fs::create_symlink(outside, target.string() + ".tmp");

    auto st = common::write_file_atomic(target, "secret", common::kSecretFileMode);
    EXPECT_EQ(bool(st), c.written);
    EXPECT_EQ(text_of(outside), "keep");
    if (c.written) {
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(text_of(target), "secret");
      EXPECT_EQ(bits_of(target), 0600u);
    } else {
      EXPECT_EQ(st.error().message, "cannot create " + target.string() + ".tmp");
      EXPECT_FALSE(st.error().cause.empty());
    }
  }
}

TEST_F(FileWrites, FailureNamesStepAndKeepsTheSystemTextAsCause) {
  auto st = common::write_file_atomic(dir_ / "missing" / "x", "data", {}, ".part");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cannot create " + (dir_ / "missing" / "x.part").string());
  EXPECT_EQ(st.error().cause, "No such file or directory");
}

TEST_F(FileWrites, AppendsAddToALogAndRefuseLinks) {
  const fs::path log = dir_ / "cli.log";
  ASSERT_TRUE(common::append_to_file(log, "one\n"));
  ASSERT_TRUE(common::append_to_file(log, "two\n"));
  EXPECT_EQ(text_of(log), "one\ntwo\n");
  EXPECT_EQ(bits_of(log), 0600u);

  const fs::path outside = dir_ / "outside.txt";
  ASSERT_TRUE(common::write_file_atomic(outside, "keep"));
  fs::create_symlink(outside, dir_ / "linked.log");
  EXPECT_FALSE(common::append_to_file(dir_ / "linked.log", "planted"));
  EXPECT_EQ(text_of(outside), "keep");
}

TEST(Within, WholeComponentsAndNoClimbingOut) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/home/u/ws", "/home/u/ws", true},
      {"/home/u/ws/a/b", "/home/u/ws", true},
      {"/home/u/ws/a", "/home/u/ws/", true},
      {"/x", "/", true},
      {"/home/u/wsx/a", "/home/u/ws", false},
      {"/home/u", "/home/u/ws", false},
      {"/home/u/ws/../x", "/home/u/ws", false},
      {"/home/u/ws/a/..", "/home/u/ws", false},
      {"/home/u/ws/..a", "/home/u/ws", true},
      {"/anything", "", false},
      {"c:/w/sub", "c:/w/", true},
  };
  for (const auto& [path, folder, inside] : cases) {
    EXPECT_EQ(common::within(path, folder), inside) << path << " in " << folder;
  }
}

}  // namespace
