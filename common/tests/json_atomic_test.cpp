/*
 * Exercises write_json_atomic, which puts a document into a sibling temp file named by
 * json_temp_path and then renames it over the target. The AtomicJson fixture gives each test a
 * fresh mkdtemp folder. On tear-down it clears the before-replace hook and removes the folder, so
 * nothing one test installs or leaves behind reaches another. The tests check the temp name, that
 * the whole file is replaced, the step named in each failure message, the mode given to the
 * result, and that a process killed just before the rename leaves the old document whole.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;

class AtomicJson : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the pattern string itself becomes the folder path. A
  // null return fails set-up before any test body runs.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm_atomic_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Resetting to an empty function keeps a hook from outliving the test that installed it.
    common::set_before_replace_hook({});
    fs::remove_all(dir_);
  }
  // Reads in binary mode so comparisons see exactly the bytes written, newlines included.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path dir_;
};

// A ".json" extension is kept and gains ".tmp", while another extension such as ".txt" is
// replaced. A bare name gains ".json.tmp", so "/d/x.txt" and "/d/x" both map to "/d/x.json.tmp".
TEST(JsonTempPath, ExtensionBecomesJsonTmp) {
  EXPECT_EQ(common::json_temp_path("/d/config.json"), "/d/config.json.tmp");
  EXPECT_EQ(common::json_temp_path("/d/x.txt"), "/d/x.json.tmp");
  EXPECT_EQ(common::json_temp_path("/d/x"), "/d/x.json.tmp");
  EXPECT_EQ(common::json_temp_path("/d/vault.json"), "/d/vault.json.tmp");
}

TEST_F(AtomicJson, ReplacesWholeFileAndLeavesNoTemp) {
  fs::path target = dir_ / "config.json";
  // The second write must replace the first completely. The string overload writes the text as
  // given, and the Json overload writes indented output.
  ASSERT_TRUE(common::write_json_atomic(target, std::string("{\n  \"a\": 1\n}")));
  ASSERT_TRUE(common::write_json_atomic(target, common::Json{{"b", 2}}));
  EXPECT_EQ(slurp(target), "{\n  \"b\": 2\n}");
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(AtomicJson, FailureTextsNameTheStepAndKeepTheTarget) {
  fs::path target = dir_ / "config.json";
  ASSERT_TRUE(common::write_json_atomic(target, std::string("old")));

  // No folder: the temp file cannot be made.
  auto create = common::write_json_atomic(dir_ / "missing" / "config.json", std::string("{}"));
  ASSERT_FALSE(create);
  // message holds only the step, and chained_text appends the system cause after ": ".
  EXPECT_EQ(create.error().message, "creating config temp file");
  EXPECT_EQ(common::chained_text(create.error()),
            "creating config temp file: No such file or directory");

  // A file-size limit makes the write itself fail.
  struct sigaction ignore {
  }, old_action{};
  // Without ignoring SIGXFSZ, exceeding the size limit would end the test process. Ignored, the
  // overrun shows up as a failed write call instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit tiny = old_limit;
  // Two bytes are fewer than the new document, so writing the temp file fails partway. The old
  // limit and handler are restored right after the call so the later steps can write normally.
  tiny.rlim_cur = 2;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto write = common::write_json_atomic(target, std::string("{\"much\": \"longer\"}"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "writing config temp file");
  // The target still holds "old" because the failed write stopped before any rename.
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(fs::exists(dir_ / "config.json.tmp"));  // left for the next attempt

  // A folder in the target's place cannot be replaced by the rename.
  fs::create_directories(dir_ / "taken.json" / "inside");
  // A rename cannot put a file over a non-empty folder, so this attempt fails at the last step.
  auto rename = common::write_json_atomic(dir_ / "taken.json", std::string("{}"));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message, "renaming config temp file");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.json"));

  // The next attempt overwrites the leftover temp file.
  ASSERT_TRUE(common::write_json_atomic(target, std::string("new")));
  EXPECT_EQ(slurp(target), "new");
}

TEST_F(AtomicJson, ModeIsAppliedEvenOverAnOlderTemp) {
  fs::path target = dir_ / "vault.json";
  // A stale temp file with 0644 already exists. The assertion below still requires 0600 on the
  // result, so the leftover's mode must not carry over.
  std::ofstream(dir_ / "vault.json.tmp") << "stale";
  fs::permissions(dir_ / "vault.json.tmp", fs::perms(0644));
  ASSERT_TRUE(common::write_json_atomic(target, std::string("[]"), fs::perms(0600)));
  // Masking with perms::all drops everything but the permission bits before comparing.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
}

// The process dies after the new document is complete in the temp file but before the
// rename: afterwards the target holds the old document, whole.
TEST_F(AtomicJson, KilledBetweenWriteAndRenameLeavesTheOldDocument) {
  fs::path target = dir_ / "config.json";
  const std::string old_doc = "{\n  \"generation\": 1\n}";
  ASSERT_TRUE(common::write_json_atomic(target, old_doc));
  // Forking confines the SIGKILL to a child, and the parent survives to inspect the files.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGKILL cannot be caught or ignored, so the child dies inside the hook and never reaches
    // _exit.
    common::set_before_replace_hook([](const fs::path&) { ::raise(SIGKILL); });
    (void)common::write_json_atomic(target, common::Json{{"generation", 2}});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Dying by signal rather than exiting proves the hook ran and the rename was never reached.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(slurp(target), old_doc);
  // The abandoned temp file is whole as well; the next write replaces it.
  EXPECT_EQ(slurp(dir_ / "config.json.tmp"), "{\n  \"generation\": 2\n}");
  // The leftover temp file must not block the next write, which replaces both it and the target.
  ASSERT_TRUE(common::write_json_atomic(target, common::Json{{"generation", 3}}));
  EXPECT_EQ(slurp(target), "{\n  \"generation\": 3\n}");
}

}  // namespace
