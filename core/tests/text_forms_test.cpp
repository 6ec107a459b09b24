/*
 * Tests the text forms of the core enums and records: forgiving parsing of action types, strict
 * enum names, and JSON reading and writing of target specs, scopes and action requests.
 * parse_action_type accepts aliases in any case, using full Unicode lower-casing, but no
 * surrounding spaces. action_type_from_name and the effect and decision parsers accept only their
 * own exact forms. The target spec and scope cases check that the text reader and the reader of an
 * already parsed tree agree on which shapes pass, and that object and array shapes decode alike.
 * They also check that the writers emit every field in a fixed order, with nulls for absent
 * fields.
 */
#include "velmoran/core/text_forms.h"

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

TEST(ParseActionType, AliasesInAnyCase) {
  // Delete, rename and their fs_ forms are aliases of Exec here, while the strict name fs_delete
  // gives FsDelete. Leading or trailing spaces and a non-ASCII É make the text fall to Unknown
  // instead of failing.
  const std::pair<std::string, ActionType> cases[] = {
      {"exec", ActionType::Exec},
      {"Execute", ActionType::Exec},
      {"SHELL", ActionType::Exec},
      {"Delete", ActionType::Exec},
      {"RENAME", ActionType::Exec},
      {"fs_delete", ActionType::Exec},
      {"fs_rename", ActionType::Exec},
      {"FS_WRITE", ActionType::FsWrite},
      {"Write", ActionType::FsWrite},
      {"MkDir", ActionType::FsWrite},
      {"fs_mkdir", ActionType::FsWrite},
      {"read", ActionType::FsRead},
      {"fs_read", ActionType::FsRead},
      {"network", ActionType::NetConnect},
      {"Net", ActionType::NetConnect},
      {"net_connect", ActionType::NetConnect},
      {"channel", ActionType::Channel},
      {"spawn", ActionType::AgentSpawn},
      {"agent_spawn", ActionType::AgentSpawn},
      {"Tool", ActionType::AgentInternal},
      {"agent_internal", ActionType::AgentInternal},
      {"config", ActionType::ConfigChange},
      {"config_change", ActionType::ConfigChange},
      {"secrets", ActionType::SecretsUse},
      {"secrets_use", ActionType::SecretsUse},
      {"persistence", ActionType::Persistence},
      {" exec", ActionType::Unknown},
      {"exec ", ActionType::Unknown},
      {"unknown", ActionType::Unknown},
      {"", ActionType::Unknown},
      {"EXÉC", ActionType::Unknown},
  };
  // Streaming the text labels which case failed.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_action_type(text), expected) << text;
  }
}

// ÉXEC lower-cases to éxec, which matches no alias, so the accent is kept and never folded to a
// plain e.
TEST(ParseActionType, FullUnicodeLowerCasing) {
  // U+212A KELVIN SIGN lower-cases to an ASCII k.
  EXPECT_EQ(parse_action_type("\xC3\x89XEC"), ActionType::Unknown);
  EXPECT_EQ(to_lower("\xC3\x89"
                     "A"),
            "\xC3\xA9"
            "a");
  // The three UTF-8 bytes of the Kelvin sign become one ASCII k, so the lowered text is two bytes
  // shorter than its input.
  EXPECT_EQ(to_lower("PERSISTENC\xE2\x84\xAA"), "persistenck");
}

TEST(ActionTypeFromName, StrictNames) {
  EXPECT_EQ(*action_type_from_name("fs_delete"), ActionType::FsDelete);
  EXPECT_EQ(*action_type_from_name("unknown"), ActionType::Unknown);
  // Only the lower snake case names pass, so capitalised names and aliases fail. The message
  // quotes the rejected text in backticks and lists the valid names, starting with exec, fs_write,
  // fs_read, fs_delete.
  for (const char* bad : {"Exec", "delete", "FS_READ", ""}) {
    auto r = action_type_from_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message.find(std::string("`") + bad + "`"), std::string::npos);
    EXPECT_NE(r.error().message.find("`exec`, `fs_write`, `fs_read`, `fs_delete`"),
              std::string::npos);
  }
}

// parse_effect ignores case but takes no other word, such as allowed. parse_audit_decision wants
// the exact lower form, so Allow fails there.
TEST(ParseEffectAndDecision, CaseRules) {
  EXPECT_EQ(parse_effect("ALLOW"), Effect::Allow);
  EXPECT_EQ(parse_effect("Prompt"), Effect::Prompt);
  EXPECT_EQ(parse_effect("allowed"), std::nullopt);
  EXPECT_EQ(parse_effect(""), std::nullopt);
  EXPECT_EQ(parse_audit_decision("prompt_expired"), AuditDecision::PromptExpired);
  EXPECT_EQ(parse_audit_decision("Allow"), std::nullopt);
}

TEST(EnumTexts, RoundTrip) {
  // Assumes the ActionType values run from 0 to count-1 in the order of action_type_names(), so
  // every value's text reads back to itself.
  for (std::size_t i = 0; i < action_type_names().size(); ++i) {
    auto a = static_cast<ActionType>(i);
    EXPECT_EQ(*action_type_from_name(to_text(a)), a);
  }
  EXPECT_EQ(to_text(AuditDecision::PromptPending), "prompt_pending");
  EXPECT_EQ(format_online_mode(OnlineMode::ApisAndWeb), "apis_and_web");
  EXPECT_EQ(to_text(SecretProvider::EncryptedVault), "encrypted_vault");
  EXPECT_EQ(variant_name(ActionType::FsWrite), "FsWrite");
}

TEST(TargetSpecText, Shapes) {
  // The seven fields from path_glob to secret_name are always written, as null when absent.
  // tool_name and allowed_actions appear only when set.
  TargetSpec only_tool;
  only_tool.tool_name = "exec";
  EXPECT_EQ(target_spec_to_json_text(only_tool),
            R"({"path_glob":null,"host_pattern":null,"cmd_pattern":null,"port":null,)"
            R"("protocol":null,"config_key":null,"secret_name":null,"tool_name":"exec"})");

  TargetSpec empty_list;
  // An empty list differs from an absent one: it is written as [] and reads back as a present,
  // empty vector.
  empty_list.allowed_actions = std::vector<std::string>{};
  empty_list.port = 443;
  const std::string text = target_spec_to_json_text(empty_list);
  EXPECT_EQ(text, R"({"path_glob":null,"host_pattern":null,"cmd_pattern":null,"port":443,)"
                  R"("protocol":null,"config_key":null,"secret_name":null,"allowed_actions":[]})");
  auto back = target_spec_from_json_text(text);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->allowed_actions.has_value());
  EXPECT_TRUE(back->allowed_actions->empty());
  EXPECT_EQ(*back, empty_list);
}

TEST(TargetSpecText, EscapesOnlyWhatJsonRequires) {
  TargetSpec t;
  t.path_glob = "C:\\a/\"b\"\x01\n\xC3\xA9";
  const std::string text = target_spec_to_json_text(t);
  EXPECT_NE(text.find(R"("path_glob":"C:\\a/\"b\"\u0001\n)"
                      "\xC3\xA9\""),
            std::string::npos)
      << text;
  EXPECT_EQ(*target_spec_from_json_text(text), t);
}

// Stored texts, API bodies and imported rules share one reader: the same shapes pass.
TEST(TargetSpecText, Decoding) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Objects ignore unknown keys, including a differently cased Port. Arrays are positional: seven,
  // eight or nine elements pass, while fewer or ten fail. port must be an integer from 0 to 65535,
  // and any text after the value fails.
  const Case cases[] = {
      {"{}", true},
      {R"({"path_glob":"**/x","extra":{"deep":[1,2]}})", true},
      {R"({"Port":"not a port"})", true},
      {R"({"port":null})", true},
      {R"({"port":65535})", true},
      {R"(  {"port":1}  )", true},
      {R"(["/w/**",null,null,22,null,null,null])", true},
      {R"(["/w/**",null,null,22,null,null,null,"exec"])", true},
      {R"([null,null,null,null,null,null,null,null,["read"]])", true},
      {R"({"port":"443"})", false},
      {R"({"port":65536})", false},
      {R"({"port":-1})", false},
      {R"({"port":1.5})", false},
      {R"({"path_glob":1})", false},
      {R"({"allowed_actions":["a",1]})", false},
      {R"({"allowed_actions":"a"})", false},
      {R"({"port":1} x)", false},
      {R"([])", false},
      {R"(["/w/**",null])", false},
      {R"([null,null,null,null,null,null,null,null,null,null])", false},
      {R"("text")", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_spec_from_json_text(c.text).ok(), c.ok) << c.text;
    // Every text the lenient parser accepts is also decoded from its tree, so both entry points
    // must give the same verdict.
    if (auto tree = common::parse_lenient(c.text)) {
      EXPECT_EQ(target_spec_from_json(*tree).ok(), c.ok) << "parsed: " << c.text;
    }
  }
  // Only a text shows a repeated member.
  EXPECT_FALSE(target_spec_from_json_text(R"({"port":1,"port":2})").ok());
  // Port differs in case from port, so it is skipped as unknown rather than read.
  auto ignored = target_spec_from_json_text(R"({"Port":443,"path_glob":"a"})");
  ASSERT_TRUE(ignored.ok());
  EXPECT_FALSE(ignored->port.has_value());
  EXPECT_EQ(ignored->path_glob, "a");
  auto array = target_spec_from_json_text(R"(["/w/**",null,null,22,null,null,null,"exec",[]])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->path_glob, "/w/**");
  EXPECT_EQ(array->port, 22);
  EXPECT_EQ(array->tool_name, "exec");
  EXPECT_EQ(array->allowed_actions, std::vector<std::string>{});
  // rfind at position 0 checks only the prefix: the field name, then the reader's type wording
  // with the offending value.
  auto bad = target_spec_from_json(Json::parse(R"({"port":"80"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("port: invalid type: string \"80\"", 0), 0u)
      << bad.error().message;
}

// The same limit as every other strictly read record: 127 levels, the record's own included.
TEST(TargetSpecText, DepthLimit) {
  // nested(d) puts d arrays inside the record's object, giving d+1 levels. 126 arrays make 127
  // levels and pass; 127 arrays make 128 and fail.
  auto nested = [](int depth) {
    std::string s = R"({"x":)";
    for (int i = 0; i < depth; ++i) s += "[";
    for (int i = 0; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(target_spec_from_json_text(nested(126)).ok());
  EXPECT_FALSE(target_spec_from_json_text(nested(127)).ok());
}

TEST(ScopeText, RoundTripAndDecoding) {
  EXPECT_EQ(scope_to_json_text(Scope{}),
            R"({"workspace_root":null,"ttl_secs":null,"max_uses":null,"comment":null})");
  EXPECT_EQ(*scope_from_json_text("{}"), Scope{});
  // The largest u64 ttl and u32 max_uses round-trip, and one more fails for each. The array form
  // needs all four elements.
  Scope s{"C:/w", 18446744073709551615ULL, 4294967295U, "c"};
  EXPECT_EQ(*scope_from_json_text(scope_to_json_text(s)), s);
  EXPECT_EQ(*scope_from_json_text(R"(["C:/w",18446744073709551615,4294967295,"c"])"), s);
  EXPECT_FALSE(scope_from_json_text(R"(["C:/w",1,2])").ok());
  EXPECT_FALSE(scope_from_json_text(R"({"max_uses":4294967296})").ok());
  EXPECT_FALSE(scope_from_json_text(R"({"ttl_secs":18446744073709551616})").ok());
  EXPECT_FALSE(scope_from_json_text(R"({"comment":"a","comment":"b"})").ok());
}

TEST(JsonValueDecoders, TypesChecked) {
  EXPECT_TRUE(target_spec_from_json(Json::parse(R"({"tool_name":"x","other":1})")).ok());
  EXPECT_FALSE(target_spec_from_json(Json::parse(R"("text")")).ok());
  EXPECT_FALSE(scope_from_json(Json::parse(R"({"ttl_secs":"1"})")).ok());
}

// The record's own fields keep a fixed order with nulls, while params keys are sorted at every
// depth: z,a becomes a,z and y,b becomes b,y.
TEST(ActionRequestText, FixedOrderSortedParams) {
  ActionRequest r;
  r.request_id = "r1";
  r.action_type = ActionType::FsWrite;
  r.tool_name = "write";
  r.params = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  r.original_action = "write";
  EXPECT_EQ(action_request_to_json_text(r),
            R"({"request_id":"r1","correlation_id":null,"subject":null,"session_key":null,)"
            R"("action_type":"fs_write","tool_name":"write","params":{"a":{"b":3,"y":2},"z":1},)"
            R"("description":null})");
}

}  // namespace
}  // namespace velmoran::core
