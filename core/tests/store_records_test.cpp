/*
 * Tests the rule, grant, prompt and secret record functions against a SQLite store provided by the
 * StoreTest fixture, which supplies db, db_path, exec and query_text. Records written through the
 * API are read back and compared field by field. Rows written by raw SQL probe how reads tolerate
 * unknown names, bad JSON and unreadable times. Reads on one thread reuse decoded rows, so one
 * test applies a series of raw edits and requires each to show up in the next list and to match a
 * fresh decode on another thread. Prompts are checked for redaction of secret-looking parameters
 * and for a decision that can be recorded only once.
 */
#include "velmoran/core/store_records.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {
namespace {

using namespace std::chrono;
using testing::StoreTest;

// Builds a UTC time on 2024-05-01 at the given hour and minute, so that tests can order records by
// creation time.
common::TimePoint at(int hour, int minute = 0) {
  return sys_days{year{2024} / 5 / 1} + hours{hour} + minutes{minute};
}

// An enabled allow rule for exec whose created and updated times are equal; precedence and
// creation time are the sort keys that the ordering tests vary.
Rule make_rule(std::string id, std::int32_t precedence, common::TimePoint created) {
  Rule r;
  r.id = std::move(id);
  r.effect = Effect::Allow;
  r.action_type = ActionType::Exec;
  r.precedence = precedence;
  r.created_at = created;
  r.updated_at = created;
  return r;
}

class RulesTest : public StoreTest {
 protected:
  // Writes a rule row by raw SQL, bypassing upsert_rule, so that columns can hold texts the writer
  // would never produce. Each value is pasted between single quotes as given, so callers pass no
  // apostrophes.
  void insert_raw(const std::string& id, const std::string& action, const std::string& spec,
                  const std::string& created = "2024-01-01T00:00:00+00:00",
                  const std::string& effect = "allow") {
    exec(
        "INSERT INTO rules (id, effect, action_type, target_spec, created_at, updated_at) "
        "VALUES ('" +
        id + "', '" + effect + "', '" + action + "', '" + spec + "', '" + created + "', '" +
        created + "')");
  }
};

// Order is precedence from high to low, then older creation first. So high (200) leads although it
// is newest, and nine (09:00) comes before ten (10:00) although it was inserted after it.
TEST_F(RulesTest, EmptyAndOrder) {
  EXPECT_TRUE(list_rules(db())->empty());
  ASSERT_TRUE(upsert_rule(db(), make_rule("ten", 100, at(10))).ok());
  ASSERT_TRUE(upsert_rule(db(), make_rule("nine", 100, at(9))).ok());
  ASSERT_TRUE(upsert_rule(db(), make_rule("high", 200, at(11))).ok());
  auto rules = list_rules(db());
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].id, "high");
  EXPECT_EQ((*rules)[1].id, "nine");
  EXPECT_EQ((*rules)[2].id, "ten");
}

TEST_F(RulesTest, RoundTripAndReplace) {
  // The 123456700 ns fraction survives the round trip and is stored with all nine digits, as the
  // created_at text below shows.
  Rule r = make_rule("r", -5, at(8, 30) + nanoseconds{123456700});
  r.enabled = false;
  r.subject = "main";
  r.target_spec.path_glob = "C:/w/**";
  r.target_spec.allowed_actions = std::vector<std::string>{"read"};
  r.scope.ttl_secs = 60;
  r.notes = "n";
  ASSERT_TRUE(upsert_rule(db(), r).ok());
  EXPECT_EQ(**get_rule(db(), "r"), r);
  EXPECT_EQ(query_text("SELECT created_at FROM rules"), "2024-05-01T08:30:00.123456700+00:00");

  // Upserting the same id replaces every field, including those that fall back to defaults, rather
  // than merging with the old row.
  Rule replacement = make_rule("r", 7, at(1));
  ASSERT_TRUE(upsert_rule(db(), replacement).ok());
  EXPECT_EQ(**get_rule(db(), "r"), replacement);
  // A missing id is not an error: the result is ok and holds nullopt.
  EXPECT_EQ(*get_rule(db(), "missing"), std::nullopt);
}

TEST_F(RulesTest, StrictNamesAreStoredAndReadTolerantly) {
  Rule r = make_rule("imported", 100, at(1));
  // The writer stores this action type as fs_delete, but the reader maps fs_delete back to Exec,
  // so writing and reading this name are not symmetric.
  r.action_type = *action_type_from_name("fs_delete");
  ASSERT_TRUE(upsert_rule(db(), r).ok());
  EXPECT_EQ(query_text("SELECT action_type FROM rules"), "fs_delete");
  EXPECT_EQ((**get_rule(db(), "imported")).action_type, ActionType::Exec);
}

TEST_F(RulesTest, LenientColumns) {
  // Each row tests one leniency. The four cases are a shell alias, spec text that is not JSON, an
  // upper-case action name with a port given as a string, and an unknown action with a capitalised
  // key and an unreadable created time.
  insert_raw("shell", "shell", "{}");
  insert_raw("del", "fs_delete", "not json");
  insert_raw("caps", "FS_READ", R"({"port":"443"})");
  insert_raw("odd", "frobnicate", R"({"Port":1,"path_glob":"x"})", "yesterday");

  const auto before = common::now_utc();
  auto rules = list_rules(db());
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  auto find = [&](const std::string& id) {
    for (const auto& r : *rules) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << id;
    return Rule{};
  };
  EXPECT_EQ(find("shell").action_type, ActionType::Exec);
  EXPECT_EQ(find("del").action_type, ActionType::Exec);
  // Spec text that fails to parse, or that has a wrongly typed field like the string port below,
  // decodes as an empty TargetSpec as a whole, not field by field.
  EXPECT_EQ(find("del").target_spec, TargetSpec{});
  EXPECT_EQ(find("caps").action_type, ActionType::FsRead);
  EXPECT_EQ(find("caps").target_spec, TargetSpec{});
  EXPECT_EQ(find("odd").action_type, ActionType::Unknown);
  // Keys match case-sensitively: Port is ignored, while path_glob in the same object is kept.
  EXPECT_EQ(find("odd").target_spec.path_glob, "x");
  EXPECT_FALSE(find("odd").target_spec.port.has_value());
  // An unreadable created time is replaced by the time of the read, hence it is at least before.
  EXPECT_GE(find("odd").created_at, before);
  // "yesterday" sorts after the digits as text: last of the equal precedences.
  EXPECT_EQ(rules->back().id, "odd");
}

TEST_F(RulesTest, BadColumnsFailTheRead) {
  insert_raw("ok", "exec", "{}");
  // 3000000000 lies outside the int32 range of precedence, and the read reports an error instead
  // of clamping, for whole lists and single gets alike.
  exec("UPDATE rules SET precedence = 3000000000");
  EXPECT_FALSE(list_rules(db()).ok());
  EXPECT_FALSE(get_rule(db(), "ok").ok());
}

TEST_F(RulesTest, DeleteAndToggle) {
  ASSERT_TRUE(upsert_rule(db(), make_rule("r", 1, at(1))).ok());
  // set_rule_enabled and delete_rule report whether a row matched. Toggling refreshes updated_at
  // but keeps created_at.
  EXPECT_FALSE(*set_rule_enabled(db(), "missing", false));
  EXPECT_TRUE(*set_rule_enabled(db(), "r", false));
  auto r = **get_rule(db(), "r");
  EXPECT_FALSE(r.enabled);
  EXPECT_GT(r.updated_at, at(1));
  EXPECT_EQ(r.created_at, at(1));
  EXPECT_TRUE(*delete_rule(db(), "r"));
  EXPECT_FALSE(*delete_rule(db(), "r"));
}

// A read on a fresh thread decodes everything anew (the per-thread reuse is empty there).
std::vector<Rule> cold_list(const std::filesystem::path& path) {
  std::vector<Rule> out;
  // Runs on a new thread with its own connection. A failed ASSERT returns only from the lambda and
  // leaves out empty, and join makes out complete before it is returned.
  std::thread([&] {
    auto db = open_database(path);
    ASSERT_TRUE(db.ok());
    auto rules = list_rules(*db);
    ASSERT_TRUE(rules.ok());
    out = *rules;
  }).join();
  return out;
}

TEST_F(RulesTest, RepeatedReadsSeeEveryChange) {
  ASSERT_TRUE(upsert_rule(db(), make_rule("a", 100, at(1))).ok());
  ASSERT_TRUE(upsert_rule(db(), make_rule("b", 100, at(2))).ok());
  Rule c = make_rule("c", 50, at(3));
  c.action_type = ActionType::FsRead;
  c.notes = "note";
  ASSERT_TRUE(upsert_rule(db(), c).ok());
  // Each edit changes one column or the set of rows. They include a NULL-to-empty notes change and
  // a delete and reinsert under the same id, so a reused decode that missed any of them would
  // return the previous list.
  const std::string edits[] = {
      "UPDATE rules SET enabled = 0 WHERE id = 'a'",
      "UPDATE rules SET effect = 'prompt' WHERE id = 'b'",
      "UPDATE rules SET action_type = 'SHELL' WHERE id = 'c'",
      "UPDATE rules SET subject = 'main' WHERE id = 'a'",
      R"(UPDATE rules SET target_spec = '{"path_glob":"/x/**"}' WHERE id = 'b')",
      R"(UPDATE rules SET scope = '{"comment":"c"}' WHERE id = 'c')",
      "UPDATE rules SET precedence = 7 WHERE id = 'a'",
      "UPDATE rules SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = 'c'",
      "UPDATE rules SET updated_at = '2021-01-01T00:00:00.5+00:00' WHERE id = 'b'",
      "UPDATE rules SET notes = NULL WHERE id = 'c'",
      "UPDATE rules SET notes = '' WHERE id = 'c'",
      "INSERT INTO rules SELECT 'd', enabled, effect, action_type, subject, target_spec, scope, "
      "precedence, created_at, updated_at, notes FROM rules WHERE id = 'a'",
      "UPDATE rules SET created_at = (SELECT created_at FROM rules WHERE id = 'b'), "
      "precedence = 100 WHERE id IN ('a', 'd')",
      "DELETE FROM rules WHERE id = 'a'",
      "INSERT INTO rules SELECT 'a', enabled, effect, action_type, subject, target_spec, scope, "
      "precedence, created_at, updated_at, notes FROM rules WHERE id = 'd'",
  };
  auto before = *list_rules(db());
  for (const auto& edit : edits) {
    exec(edit);
    auto warm = list_rules(db());
    ASSERT_TRUE(warm.ok()) << edit;
    // Every edit must change the list, match a decode from a fresh thread, and read the same again
    // on this thread.
    EXPECT_NE(*warm, before) << edit;
    EXPECT_EQ(*warm, cold_list(db_path())) << edit;
    EXPECT_EQ(*list_rules(db()), *warm) << edit;
    before = *warm;
  }
}

TEST_F(RulesTest, UnreadableTimesAreReadAnewEachTime) {
  ASSERT_TRUE(upsert_rule(db(), make_rule("a", 100, at(1))).ok());
  // An unreadable time falls back to the read time, and that fallback is not reused: after a 2 ms
  // pause the second read yields a later value.
  exec("UPDATE rules SET updated_at = 'whenever'");
  const auto first = list_rules(db())->front().updated_at;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto second = list_rules(db())->front().updated_at;
  EXPECT_GT(second, first);
}

class GrantsTest : public StoreTest {};

TEST_F(GrantsTest, ActiveFilterAndOrder) {
  const auto now = common::now_utc();
  auto grant = [&](std::string id, std::optional<common::TimePoint> expires,
                   std::optional<std::int32_t> uses, common::TimePoint created) {
    Grant g;
    g.id = std::move(id);
    g.rule_like_spec = Json::parse(R"({"action_type":"exec","tool_name":"*"})");
    g.decision = GrantDecision::Allow;
    g.expires_at = expires;
    g.remaining_uses = uses;
    g.created_at = created;
    return g;
  };
  // Only grants with no expiry or a future one, and with no use count or a positive one, count as
  // active, so past, used and negative are filtered out.
  ASSERT_TRUE(insert_grant(db(), grant("past", now - seconds{1}, std::nullopt, at(1))).ok());
  ASSERT_TRUE(insert_grant(db(), grant("used", std::nullopt, 0, at(2))).ok());
  ASSERT_TRUE(insert_grant(db(), grant("negative", std::nullopt, -1, at(3))).ok());
  ASSERT_TRUE(insert_grant(db(), grant("forever", std::nullopt, std::nullopt, at(4))).ok());
  ASSERT_TRUE(insert_grant(db(), grant("future", now + hours{1}, 3, at(5))).ok());
  // A second insert with an existing id fails rather than replacing the grant.
  EXPECT_FALSE(insert_grant(db(), grant("future", std::nullopt, std::nullopt, at(6))).ok());

  auto active = list_active_grants(db());
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 2u);
  // Active grants come newest first: future, created at 05:00, comes before forever, created at
  // 04:00.
  EXPECT_EQ((*active)[0].id, "future");
  EXPECT_EQ((*active)[0].remaining_uses, 3);
  EXPECT_EQ((*active)[1].id, "forever");
  EXPECT_EQ((*active)[1].rule_like_spec["tool_name"], "*");

  EXPECT_TRUE(*delete_grant(db(), "forever"));
  EXPECT_FALSE(*delete_grant(db(), "forever"));
  EXPECT_EQ(list_active_grants(db())->size(), 1u);
}

TEST_F(GrantsTest, LenientColumns) {
  // Columns go in table order: id, spec, decision, expiry, uses, created time. Bad spec text reads
  // as JSON null, and the garbage time does not drop the grant from the active list.
  exec("INSERT INTO grants VALUES ('g', 'not json', 'allow', NULL, NULL, 'garbage')");
  auto active = list_active_grants(db());
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_TRUE((*active)[0].rule_like_spec.is_null());
  EXPECT_EQ((*active)[0].decision, GrantDecision::Allow);
}

class PromptsTest : public StoreTest {
 protected:
  // Params hold an api_key and a nested Token, so redaction can be checked at any depth and with
  // any key case.
  NewPrompt prompt(std::string id, common::TimePoint created, common::TimePoint expires) {
    NewPrompt p;
    p.id = std::move(id);
    p.correlation_id = "c1";
    p.request.request_id = "req";
    p.request.action_type = ActionType::Exec;
    p.request.tool_name = "exec";
    p.request.params = Json::parse(R"({"command":"ls","api_key":"sk-1","nested":{"Token":1}})");
    p.action_type = ActionType::Exec;
    p.created_at = created;
    p.expires_at = expires;
    return p;
  }
};

TEST_F(PromptsTest, InsertRedactsAndDecideOnce) {
  const auto now = common::now_utc();
  ASSERT_TRUE(insert_prompt(db(), prompt("p", now, now + minutes{2})).ok());
  // Inserting a prompt id that already exists fails.
  EXPECT_FALSE(insert_prompt(db(), prompt("p", now, now + minutes{2})).ok());
  auto stored = get_prompt(db(), "p");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The stored request lists every field, with null where unset. Params keys appear in sorted
  // order, and secret-looking values are replaced by [REDACTED].
  EXPECT_EQ((*stored)->request_json,
            R"({"request_id":"req","correlation_id":null,"subject":null,"session_key":null,)"
            R"("action_type":"exec","tool_name":"exec","params":{"api_key":"[REDACTED]",)"
            R"("command":"ls","nested":{"Token":"[REDACTED]"}},"description":null})");
  EXPECT_EQ((*stored)->decision, std::nullopt);
  EXPECT_EQ(list_pending_prompts(db())->size(), 1u);

  // A decision is recorded only while none exists, so the second call returns false and leaves
  // allow in place.
  EXPECT_TRUE(*decide_prompt(db(), "p", "allow", "once"));
  EXPECT_FALSE(*decide_prompt(db(), "p", "deny", "once"));
  // No row has id p2, so nothing is updated and the invalid decision maybe never reaches the table
  // check. value_or(true) yields false only for an ok result holding false.
  EXPECT_FALSE(decide_prompt(db(), "p2", "maybe", "once").value_or(true));
  auto decided = **get_prompt(db(), "p");
  EXPECT_EQ(decided.decision, "allow");
  EXPECT_EQ(decided.decision_scope, "once");
  EXPECT_TRUE(decided.decided_at.has_value());
  EXPECT_TRUE(list_pending_prompts(db())->empty());
}

TEST_F(PromptsTest, CheckConstraintAndPendingOrder) {
  const auto now = common::now_utc();
  ASSERT_TRUE(insert_prompt(db(), prompt("late", now, now + minutes{2})).ok());
  ASSERT_TRUE(insert_prompt(db(), prompt("early", now - seconds{5}, now + minutes{2})).ok());
  ASSERT_TRUE(insert_prompt(db(), prompt("expired", now - seconds{9}, now - seconds{1})).ok());
  // On an existing row, the same invalid decision meets the table's check and the call fails.
  EXPECT_FALSE(decide_prompt(db(), "late", "maybe", "once").ok());
  auto pending = list_pending_prompts(db());
  ASSERT_EQ(pending->size(), 2u);
  // Pending prompts run oldest first and leave out expired ones, while get_prompt still returns an
  // expired prompt.
  EXPECT_EQ((*pending)[0].id, "early");
  EXPECT_EQ((*pending)[1].id, "late");
  EXPECT_TRUE(get_prompt(db(), "expired")->has_value());
}

class SecretsTest : public StoreTest {};

TEST_F(SecretsTest, OrderAndReplaceByName) {
  auto secret = [](std::string id, std::string name) {
    Secret s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.metadata = Json::parse(R"({"b":1,"a":2})");
    s.created_at = at(1);
    s.updated_at = at(2);
    return s;
  };
  // Upsert matches on name, so secret 4 replaces secret 1 as beta. Alpha and alpha stay distinct,
  // which leaves three rows.
  ASSERT_TRUE(upsert_secret(db(), secret("1", "beta")).ok());
  ASSERT_TRUE(upsert_secret(db(), secret("2", "Alpha")).ok());
  ASSERT_TRUE(upsert_secret(db(), secret("3", "alpha")).ok());
  ASSERT_TRUE(upsert_secret(db(), secret("4", "beta")).ok());
  // An unknown provider text and unparsable metadata are read leniently, as EncryptedVault and
  // JSON null.
  exec("UPDATE secrets SET provider_type='vault?', metadata_json='{' WHERE id='2'");
  auto list = list_secrets(db());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_EQ((*list)[0].provider_type, SecretProvider::EncryptedVault);
  EXPECT_TRUE((*list)[0].metadata.is_null());
  EXPECT_EQ((*list)[1].name, "alpha");
  EXPECT_EQ((*list)[2].id, "4");
  // The provider that the lambda left at the Secret default reads back as Keychain.
  EXPECT_EQ((*list)[2].provider_type, SecretProvider::Keychain);
  // Metadata is stored with its keys sorted, whatever order they were given in.
  EXPECT_EQ(query_text("SELECT metadata_json FROM secrets WHERE id='4'"), R"({"a":2,"b":1})");
  EXPECT_TRUE(*delete_secret(db(), "4"));
  EXPECT_FALSE(*delete_secret(db(), "4"));
}

}  // namespace
}  // namespace velmoran::core
