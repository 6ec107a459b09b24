/*
 * Tests the random helpers: uuid_v4's canonical version-4 layout and uniqueness across threads and
 * across fork, random_alnum's length and alphabet, and constant_time_equals. The fork case draws
 * an id in the parent first, so the child starts with bytes already reserved and must still give a
 * different id than the parent's next one.
 */
#include "common/random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/constant_time.h"

namespace {

TEST(Random, UuidIsVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = common::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    // Position 14 holds the version digit and position 19 the variant, which must be 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  // Two hundred draws must give two hundred distinct ids.
  EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a per-thread reserve of kernel bytes: no two threads, and no forked child and
// its parent, may hand out the same one.
TEST(Random, UuidsDifferAcrossThreadsAndAcrossFork) {
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::string id = common::uuid_v4();
        std::lock_guard lock(mutex);
        seen.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 100 ids each must give 400 distinct ids; the mutex guards only the shared set.
  EXPECT_EQ(seen.size(), 400u);

  common::uuid_v4();  // the reserve now holds bytes a child would inherit
  int fds[2];
  // The child sends its id back through the pipe. The parent closes its write end, so a child that
  // dies early gives end of file instead of a hang.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = common::uuid_v4();
    ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parent = common::uuid_v4();
  char child[36];
  ssize_t got = 0;
  // A pipe may deliver fewer bytes than asked, so reading loops until 36 arrive. A zero or
  // negative return stops the loop, and the length check below then fails.
  while (got < 36) {
    ssize_t n = ::read(fds[0], child + got, sizeof child - got);
    if (n <= 0) break;
    got += n;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(child, 36), parent);
}

TEST(Random, AlnumTokensHaveTheAskedLengthAndAlphabet) {
  std::string token = common::random_alnum(40);
  ASSERT_EQ(token.size(), 40u);
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // Two separate 40-character draws are expected to differ.
  EXPECT_NE(token, common::random_alnum(40));
  EXPECT_TRUE(common::random_alnum(0).empty());
}

TEST(ConstantTime, ComparesWholeValues) {
  EXPECT_TRUE(common::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(common::constant_time_equals("abc", "abd"));
  // A prefix of equal content still compares unequal when the lengths differ.
  EXPECT_FALSE(common::constant_time_equals("abc", "ab"));
  EXPECT_FALSE(common::constant_time_equals("", "a"));
}

}  // namespace
