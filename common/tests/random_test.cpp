#include "common/random.h"

#include <set>

#include <gtest/gtest.h>

#include "common/constant_time.h"

namespace {

TEST(Random, UuidIsVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = common::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, AlnumTokensHaveTheAskedLengthAndAlphabet) {
  std::string token = common::random_alnum(40);
  ASSERT_EQ(token.size(), 40u);
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(token, common::random_alnum(40));
  EXPECT_TRUE(common::random_alnum(0).empty());
}

TEST(ConstantTime, ComparesWholeValues) {
  EXPECT_TRUE(common::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(common::constant_time_equals("abc", "abd"));
  EXPECT_FALSE(common::constant_time_equals("abc", "ab"));
  EXPECT_FALSE(common::constant_time_equals("", "a"));
}

}  // namespace
