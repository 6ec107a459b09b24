/*
 * Checks the JSON helpers: compact and pretty writers for the key-sorting Json and the
 * insertion-ordered OrderedJson, the lenient parser, and the atomic write and plain read of whole
 * files. The TempDir fixture makes a folder named from the process id and the current test's name,
 * so separate tests and runs do not share files, and removes it afterwards.
 */
#include "common/json.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_json_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Json, WritersSortKeysOrKeepOrder) {
  common::Json sorted = {{"b", 1}, {"a", "x"}};
  // Json sorts keys, so "a" is written first although "b" was inserted first.
  EXPECT_EQ(common::to_compact(sorted), R"({"a":"x","b":1})");
  common::OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = "x";
  // OrderedJson keeps insertion order, so "b" stays ahead of "a".
  EXPECT_EQ(common::to_compact(ordered), R"({"b":1,"a":"x"})");
  EXPECT_EQ(common::to_pretty(sorted), "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  // Invalid UTF-8 is replaced instead of throwing.
  EXPECT_EQ(common::to_compact(common::Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

TEST(Json, LenientReadKeepsLastDuplicateAndRefusesGarbage) {
  // Duplicate keys are accepted and the later value wins, so "a" reads as 2.
  auto v = common::parse_lenient(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_FALSE(common::parse_lenient("{"));
  // Empty input counts as malformed, not as an empty document.
  EXPECT_FALSE(common::parse_lenient(""));
}

TEST_F(TempDir, AtomicWriteReplacesWholeFileWithMode) {
  fs::path target = dir_ / "config.json";
  ASSERT_TRUE(common::write_json_atomic(target, common::Json{{"k", "v1"}}, fs::perms(0600)));
  ASSERT_TRUE(common::write_json_atomic(target, common::Json{{"k", "v2"}}, fs::perms(0600)));
  auto text = common::read_file(target);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"k\": \"v2\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 must hold after the second write as well as the
  // first.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temp file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TempDir, AtomicWriteIntoMissingFolderFailsWithReason) {
  auto st = common::write_file_atomic(dir_ / "missing" / "x.json", "{}");
  ASSERT_FALSE(st);
  // write_file_atomic reports failing to create its temp file with "cannot create" in the message.
  EXPECT_NE(st.error().message.find("cannot create"), std::string::npos);
  // Reading a missing file gives an error result rather than empty text.
  EXPECT_FALSE(common::read_file(dir_ / "nope"));
}

}  // namespace
