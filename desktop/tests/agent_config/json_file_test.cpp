#include "base/agent_platform/json_file.h"

#include <gtest/gtest.h>

#include "sandbox.h"

namespace base::testing {
namespace {

TEST(SetJsonPath, Cases) {
  struct Case {
    const char* root;
    std::vector<std::string> keys;
    bool stored;
    const char* after;
  };
  const Case cases[] = {
      {"{}", {"tools", "media", "audio"}, true, R"({"tools":{"media":{"audio":7}}})"},
      {R"({"tools":"x"})", {"tools", "profile"}, false, R"({"tools":"x"})"},
      {R"({"a":{}})", {"a", "b", "c", "d"}, true, R"({"a":{"b":{"c":{"d":7}}}})"},
      {R"({"a":{"b":1}})", {"a", "x", "b", "c"}, true, R"({"a":{"b":1,"x":{"b":{"c":7}}}})"},
      {R"({"a":{"b":"s"}})", {"a", "b"}, true, R"({"a":{"b":7}})"},  // any type is replaced
      {R"({"a":{"b":[1]}})", {"a", "n", "b", "z"}, true, R"({"a":{"b":[1],"n":{"b":{"z":7}}}})"},
      // A refusal deep down leaves no empty objects made on the way.
      {R"({"a":{"b":5}})", {"a", "b", "c"}, false, R"({"a":{"b":5}})"},
      {"[1]", {"a"}, false, "[1]"},
      {"{}", {}, false, "{}"},
      {R"({"k.j":1})", {"k.j"}, true, R"({"k.j":7})"},  // names are literal
  };
  for (const auto& c : cases) {
    Json doc = Json::parse(c.root);
    EXPECT_EQ(set_json_path(doc, c.keys, 7), c.stored) << c.root;
    EXPECT_EQ(common::to_compact(doc), c.after) << c.root;
  }
}

TEST(JsonPrinting, SortedTwoSpacesNoFinalNewline) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["a"]["d"] = Json::object();
  doc["a"]["c"] = Json::array();
  EXPECT_EQ(common::to_pretty(doc),
            "{\n  \"a\": {\n    \"c\": [],\n    \"d\": {}\n  },\n  \"b\": 1\n}");
}

class JsonFiles : public Sandbox {};

TEST_F(JsonFiles, ReadStates) {
  fs::path p = root_ / "f.json";
  EXPECT_EQ(read_json_file(p).state, ReadState::Missing);
  spit(p, "\xff\xfe{}");
  EXPECT_EQ(read_json_file(p).state, ReadState::Unreadable);
  spit(p, "{\"a\": 1,}");
  auto invalid = read_json_file(p);
  EXPECT_EQ(invalid.state, ReadState::Invalid);
  EXPECT_NE(invalid.error.find("line 1 column"), std::string::npos) << invalid.error;
  spit(p, "// c\n{}");
  EXPECT_EQ(read_json_file(p).state, ReadState::Invalid);
  spit(p, std::string(129, '[') + std::string(129, ']'));
  EXPECT_EQ(read_json_file(p).state, ReadState::Invalid);
  spit(p, R"({"b": 1, "a": [true]})");
  auto ok = read_json_file(p);
  ASSERT_EQ(ok.state, ReadState::Ok);
  EXPECT_EQ(common::to_compact(ok.doc), R"({"a":[true],"b":1})");
}

TEST_F(JsonFiles, DatedCopyIsMadeOncePerContent) {
  fs::path p = root_ / "config.json";
  spit(p, "{broken");
  auto first = keep_dated_copy(p, "{broken");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->filename().string().starts_with("config.json.corrupt-"));
  EXPECT_EQ(slurp(*first), "{broken");
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(keep_dated_copy(p, "{broken"), first);
  auto second = keep_dated_copy(p, "{other");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

}  // namespace
}  // namespace base::testing
