// The strict reader of imported rules and the JSON forms written in answers.
#include <gtest/gtest.h>

#include "velmoran/service/api_requests.h"
#include "velmoran/service/record_json.h"

namespace velmoran::service {
namespace {

namespace sj = common::strict_json;
using common::Json;

// One timestamp carries a +02:00 offset and the other fractional milliseconds in UTC, so the
// reader's conversion to UTC and its kept precision can both be checked.
const std::string kTimes =
    R"("created_at":"2026-01-01T12:00:00+02:00","updated_at":"2026-01-01T00:00:00.123Z")";

// Supplies every required rule member except target_spec and scope. The caller's members are
// appended after the fixed ones, so a repeated key such as effect comes second.
std::string rule_text(const std::string& members) {
  return R"({"id":"r","enabled":true,"effect":"allow","action_type":"exec","subject":"*",)"
         R"("precedence":1,)" +
         kTimes + "," + members + "}";
}

// Returns the rule, or the first error message. finish() refuses any text left after the value.
std::variant<core::Rule, std::string> read(const std::string& text) {
  sj::Reader reader(text);
  core::Rule rule;
  if (auto err = read_rule(reader, rule)) return err->message();
  if (auto err = reader.finish()) return err->message();
  return rule;
}

TEST(RuleReader, AcceptedForms) {
  // target_spec and scope are given as positional arrays, with null elements leaving members
  // unset. "Effect" with a capital E is not the effect member and changes nothing, so the effect
  // stays allow.
  auto ok = read(rule_text(R"("target_spec":["/w/**",null,null,22,null,null,null],)"
                           R"("scope":[null,5,null,"c"],"notes":null,"Effect":"deny")"));
  ASSERT_TRUE(std::holds_alternative<core::Rule>(ok)) << std::get<std::string>(ok);
  const auto& rule = std::get<core::Rule>(ok);
  EXPECT_EQ(rule.target_spec.path_glob, "/w/**");
  EXPECT_EQ(rule.target_spec.port, 22);
  EXPECT_FALSE(rule.target_spec.tool_name.has_value());
  EXPECT_EQ(rule.scope.ttl_secs, 5u);
  EXPECT_EQ(rule.effect, core::Effect::Allow);
  // The +02:00 offset is folded into UTC, so 12:00 is written back as 10:00Z.
  EXPECT_EQ(api_time(rule.created_at), "2026-01-01T10:00:00Z");
  EXPECT_EQ(api_time(rule.updated_at), "2026-01-01T00:00:00.123Z");

  // The whole rule is written as an 11-element array. The effect is the {"prompt":null} object
  // form of the variant, and a negative precedence is accepted.
  auto variant = read(R"(["r",false,{"prompt":null},"fs_mkdir","*",{},{},-5,)"
                      R"("2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",null])");
  ASSERT_TRUE(std::holds_alternative<core::Rule>(variant)) << std::get<std::string>(variant);
  EXPECT_EQ(std::get<core::Rule>(variant).effect, core::Effect::Prompt);
  EXPECT_EQ(std::get<core::Rule>(variant).action_type, core::ActionType::FsMkdir);
  EXPECT_EQ(std::get<core::Rule>(variant).precedence, -5);
}

TEST(RuleReader, RefusalsNameTheMember) {
  // Messages are matched as substrings, since the reader may add context. Each one names the
  // member, or the array index in brackets, where reading stopped.
  const std::pair<std::string, std::string> cases[] = {
      {rule_text(R"("target_spec":{},"scope":{},"effect":"x")"), "duplicate field `effect`"},
      {R"({"id":"r"})", "missing field `enabled`"},
      {rule_text(R"("target_spec":{"port":65536},"scope":{})"),
       "target_spec.port: invalid value: integer `65536`, expected u16"},
      {rule_text(R"("target_spec":{"port":80.0},"scope":{})"), "target_spec.port: invalid type"},
      {rule_text(R"("target_spec":null,"scope":{})"), "target_spec: invalid type: null"},
      {rule_text(R"("target_spec":[null,null],"scope":{})"),
       "invalid length 2, expected struct TargetSpec with 9 elements"},
      {R"(["r",true,"allow","exec","*",{},{},1,"2026-01-01T00:00:00Z","2026-01-01T00:00:00Z"])",
       "invalid length 10, expected struct Rule with 11 elements"},
      {R"(["r",true,"Allow"])",
       "unknown variant `Allow`, expected one of `allow`, `deny`, `prompt`"},
      {R"(["r",true,7])", "[2]: expected value"},
      {R"(["r",true,"allow","exec","*",{},{},1,"4069-01-01T00:00:00Z","2026-01-01T00:00:00Z",null])",
       "[8]: input is out of range"},
  };
  for (const auto& [text, message] : cases) {
    auto got = read(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << text;
    EXPECT_NE(std::get<std::string>(got).find(message), std::string::npos)
        << text << " -> " << std::get<std::string>(got);
  }
}

// A default spec writes seven keys as null and omits tool_name and allowed_actions. Those two
// appear once they are set, even when set to an empty list.
TEST(RecordJson, TargetSpecLeavesOutOnlyToolAndActions) {
  core::TargetSpec spec;
  EXPECT_EQ(common::to_compact(target_spec_to_json(spec)),
            R"({"cmd_pattern":null,"config_key":null,"host_pattern":null,"path_glob":null,)"
            R"("port":null,"protocol":null,"secret_name":null})");
  spec.tool_name = "*";
  spec.allowed_actions = std::vector<std::string>{};
  auto j = target_spec_to_json(spec);
  EXPECT_EQ(j["tool_name"], "*");
  EXPECT_EQ(j["allowed_actions"], Json::array());
}

TEST(AuditQueryDecoding, SignedIntegersAndRepeats) {
  // limit accepts a negative value, and the percent-encoded plus sign in offset reads as 4. The
  // '+' in subject decodes to a space, and the unknown key x is ignored.
  auto q = std::get<AuditQuery>(decode_audit_query("limit=-3&offset=%2B4&subject=a+b&x=1"));
  EXPECT_EQ(q.limit, -3);
  EXPECT_EQ(q.offset, 4);
  EXPECT_EQ(q.subject, "a b");
  EXPECT_FALSE(q.action_type.has_value());
  // Every refusal carries the same prefix as the framework's query-string errors: an empty
  // integer, a repeated key, and values too large or too small for the field's integer type.
  const std::pair<const char*, const char*> refused[] = {
      {"limit=", "cannot parse integer from empty string"},
      {"offset=1&offset=2", "duplicate field `offset`"},
      {"subject=a&subject=b", "duplicate field `subject`"},
      {"limit=9223372036854775808", "number too large to fit in target type"},
      {"limit=-9223372036854775809", "number too small to fit in target type"},
  };
  for (const auto& [query, message] : refused) {
    auto r = decode_audit_query(query);
    ASSERT_TRUE(std::holds_alternative<Rejection>(r)) << query;
    EXPECT_EQ(std::get<Rejection>(r).text,
              std::string("Failed to deserialize query string: ") + message);
  }
}

}  // namespace
}  // namespace velmoran::service
