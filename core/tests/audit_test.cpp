/*
 * Tests for the audit log and its writer, in four groups. The first pins the hash input byte for
 * byte (sorted compact JSON, hashed with BLAKE3 and cross-checked with b3sum) and the redaction
 * and size bounds applied before anything is stored or hashed. The second edits rows behind the
 * writer's back and checks where verify_audit_chain reports the break, including resumed checks
 * and a file swapped in at the same path. The last two cover listing and lenient reading, then
 * AuditWriter under concurrency: group commits, checkpoints, callback order and stop. The helpers
 * below build records, start appender threads and give each AuditTest one lazily opened writer.
 */
#include "velmoran/core/audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/blake3.h"
#include "test_support.h"
#include "velmoran/core/audit_writer.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {
namespace {

using testing::append_durably;
using testing::StoreTest;

// The prev_hash the first entry of a chain carries, as FirstEntriesAndExactHashInput checks;
// hand-built rows below start their links from it too.
const std::string kZeros(64, '0');

// FirstEntriesAndExactHashInput spells out "why" and "deny" in the expected hash text of its
// second entry, so changing these defaults changes that expectation.
AuditRecord record(std::string rationale = "why", AuditDecision decision = AuditDecision::Deny,
                   std::optional<std::string> correlation = std::nullopt) {
  AuditRecord r;
  r.correlation_id = std::move(correlation);
  r.action_type = ActionType::Exec;
  r.request = Json::parse(R"({"command":"ls"})");
  r.decision = decision;
  r.rationale = std::move(rationale);
  return r;
}

// Built by append: GCC 12 at -O3 warns falsely about overlapping copies in "x" + to_string(i).
std::string numbered(std::string_view prefix, std::int64_t n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

// `count` threads, added to `threads`, each appending `per_thread` numbered records through
// `writer`; thread t's entries land in results[t] when `results` is given.
void start_appenders(AuditWriter& writer, int count, int per_thread,
                     std::vector<std::thread>& threads,
                     std::vector<std::vector<AuditEntry>>* results = nullptr) {
  for (int t = 0; t < count; ++t) {
    // The lambda holds writer by reference, so writer must outlive the joins; results, when given,
    // needs at least count slots, and each thread only touches its own slot t, so no vector is
    // shared between threads.
    threads.emplace_back([&writer, per_thread, results, t] {
      for (int i = 0; i < per_thread; ++i) {
        auto e = append_durably(writer, record(numbered(numbered("t", t) + "-", i)));
        // An ASSERT inside a thread only returns from this lambda: the test is still marked
        // failed, but the thread's remaining records are never appended.
        ASSERT_TRUE(e.ok()) << e.error().message;
        if (results) (*results)[static_cast<std::size_t>(t)].push_back(*e);
      }
    });
  }
}

class AuditTest : public StoreTest {
 protected:
  // One writer per test, opened on the first append, so successive appends chain onto each other;
  // after a failed append an empty entry is returned and the failure stays recorded.
  AuditEntry append(const AuditRecord& r) {
    if (!writer_) writer_ = std::make_unique<AuditWriter>(db_path());
    auto e = append_durably(*writer_, r);
    EXPECT_TRUE(e.ok()) << e.error().message;
    return e.ok() ? *e : AuditEntry{};
  }
  // An error from the check (not a broken chain) fails the test and yields a default status.
  AuditChainStatus verify() {
    auto s = verify_audit_chain(db());
    EXPECT_TRUE(s.ok()) << s.error().message;
    return s.ok() ? *s : AuditChainStatus{};
  }

 private:
  std::unique_ptr<AuditWriter> writer_;
};

TEST(AuditHashInput, StringsAreWrittenAsTheJsonLibraryWritesThem) {
  // Each case is compared with what common::to_compact writes for the same text, so the hash input
  // must follow the JSON library's escaping for quotes, backslashes, control, non-ASCII and
  // invalid bytes rather than an escaping of its own.
  const std::string cases[] = {"",     "plain text", "\x1f",        " ", "\x7f",     "/",
                               "a\\b", "tab\tx",     "quote \"q\"", "é", "\xff\xfe", "\x80"};
  for (const auto& text : cases) {
    AuditEntry e;
    e.rationale = text;
    e.subject = text;
    const std::string input = audit_hash_input(e);
    const std::string written = common::to_compact(common::Json(text));
    // The neighbouring keys pin the field's place in sorted order: rationale is followed by
    // rule_id, and subject by ts.
    EXPECT_NE(input.find(",\"rationale\":" + written + ",\"rule_id\":"), std::string::npos)
        << input;
    EXPECT_NE(input.find(",\"subject\":" + written + ",\"ts\":"), std::string::npos) << input;
  }
}

TEST_F(AuditTest, FirstEntriesAndExactHashInput) {
  AuditRecord r = record("Say \"no\"\n/é");
  r.rule_id = "rule-1";
  r.subject = "main";
  const AuditEntry first = append(r);
  const AuditEntry second = append(record());
  // On an empty store the first entry gets seq 0 and links to kZeros; each later entry's prev_hash
  // is its predecessor's entry_hash.
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(first.prev_hash, kZeros);
  EXPECT_EQ(second.seq, 1);
  EXPECT_EQ(second.prev_hash, first.entry_hash);
  EXPECT_EQ(first.id.size(), 36u);

  // Read back from the row because the text is hashed as stored: to_rfc3339 of the entry's time
  // must produce exactly this, with an explicit +00:00 offset.
  const std::string ts = query_text("SELECT ts FROM audit_log WHERE seq = 0");
  EXPECT_EQ(ts, to_rfc3339(first.ts));
  EXPECT_NE(ts.find("+00:00"), std::string::npos);
  // Compact JSON with keys in sorted order and only the nine hashed fields; entry_hash is the
  // BLAKE3 hex of exactly these bytes.
  const std::string expected =
      R"({"action_type":"exec","decision":"deny","id":")" + first.id + R"(","prev_hash":")" +
      kZeros + R"(","rationale":"Say \"no\"\n/é","rule_id":"rule-1","seq":0,"subject":"main",)" +
      R"("ts":")" + ts + R"("})";
  EXPECT_EQ(audit_hash_input(first), expected);
  EXPECT_EQ(first.entry_hash, common::blake3_hex(expected));
  EXPECT_EQ(query_text("SELECT entry_hash FROM audit_log WHERE seq = 0"), first.entry_hash);

  const std::string second_ts = query_text("SELECT ts FROM audit_log WHERE seq = 1");
  const std::string second_expected =
      R"({"action_type":"exec","decision":"deny","id":")" + second.id + R"(","prev_hash":")" +
      first.entry_hash + R"(","rationale":"why","rule_id":null,"seq":1,"subject":null,)" +
      R"("ts":")" + second_ts + R"("})";
  EXPECT_EQ(second.entry_hash, common::blake3_hex(second_expected));
  // The request is stored as compact JSON though it is not hashed; neither row has a result yet.
  EXPECT_EQ(query_text("SELECT request_json FROM audit_log WHERE seq = 1"), R"({"command":"ls"})");
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log WHERE result_json IS NULL"), "2");
}

TEST_F(AuditTest, HashAgreesWithB3sum) {
  // Skipped when b3sum is not on PATH; otherwise an independent BLAKE3 tool hashes the same bytes,
  // written in binary mode so nothing alters them.
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "no b3sum";
  const AuditEntry e = append(record("oracle"));
  const auto file = dir_.path() / "input.txt";
  { std::ofstream(file, std::ios::binary) << audit_hash_input(e); }
  std::FILE* pipe = ::popen(("b3sum --no-names " + file.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // b3sum prints the 64-hex-digit digest first; 128 bytes hold it and its newline, and substr
  // drops the newline.
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_EQ(std::string(buf).substr(0, 64), e.entry_hash);
}

TEST(AuditHashInput, SameTextAsTheSortedJsonObject) {
  AuditEntry e;
  e.id = "0f0e";
  e.seq = 9007199254740993;
  e.ts = common::now_utc();
  e.action_type = ActionType::NetConnect;
  e.decision = AuditDecision::PromptPending;
  e.rationale = "tab\t quote\" slash/ back\\ ctl\x01\x1f del\x7f é 😀";
  e.subject = "agent \"main\"";
  e.prev_hash = std::string(64, 'f');
  // Keys are listed out of sorted order: equality holds only because the written form sorts them,
  // which is the order audit_hash_input emits.
  Json object = {{"ts", to_rfc3339(e.ts)},
                 {"seq", e.seq},
                 {"subject", *e.subject},
                 {"rule_id", nullptr},
                 {"rationale", e.rationale},
                 {"prev_hash", e.prev_hash},
                 {"id", e.id},
                 {"decision", "prompt_pending"},
                 {"action_type", "net_connect"}};
  EXPECT_EQ(audit_hash_input(e), common::to_compact(object));
}

TEST(AuditHashInput, CorrelationAndRequestAreNotHashed) {
  AuditEntry e;
  e.id = "id";
  e.prev_hash = kZeros;
  // None of correlation id, request or result enters the hash input, which is also why editing
  // request_json leaves the chain whole in LinkCheckFindsEdits.
  const std::string base = audit_hash_input(e);
  e.correlation_id = "corr";
  e.request_json = Json::parse(R"({"x":1})");
  e.result_json = Json(true);
  EXPECT_EQ(audit_hash_input(e), base);
}

TEST(Redaction, KeysAnyDepthValuesUntouched) {
  // Key matching is broad: max_tokens and keyboard_layout are redacted along with real secrets, a
  // matched key's whole subtree goes (credentials), and matching reaches objects inside arrays.
  // Values are never matched by name, so "echo token" and the bare array string "apikey" stay.
  const Json params = Json::parse(R"({
    "session_key": "s", "Authorization": "Bearer x", "max_tokens": 5, "oauth_code": "c",
    "keyboard_layout": "us", "path": "/p", "command": "echo token",
    "credentials": {"user": "u"},
    "items": [{"password": "p", "name": "n"}, "apikey"]
  })");
  EXPECT_EQ(stored_request_form(params), Json::parse(R"({
    "session_key": "[REDACTED]", "Authorization": "[REDACTED]", "max_tokens": "[REDACTED]",
    "oauth_code": "[REDACTED]", "keyboard_layout": "[REDACTED]", "path": "/p",
    "command": "echo token", "credentials": "[REDACTED]",
    "items": [{"password": "[REDACTED]", "name": "n"}, "apikey"]
  })"));
  EXPECT_EQ(stored_request_form(Json("a token")), Json("a token"));
  // Pins the number of redaction words, so any change to the list fails here.
  EXPECT_EQ(redaction_words().size(), 15u);
}

TEST(Redaction, CommandText) {
  // The value after a secret-named flag or key is replaced whether it follows a space, an = or
  // sits in a query string; a quoted value ("a b") goes as one; a secret flag followed by another
  // flag (-v) has no value to redact; names such as path and --all pass through.
  const std::pair<std::string, std::string> cases[] = {
      {"curl --token abc123 https://x", "curl --token [REDACTED] https://x"},
      {"tool --api-key=sk-1 --verbose", "tool --api-key=[REDACTED] --verbose"},
      {"env API_KEY=sk-1 PASSWORD=\"a b\" run", "env API_KEY=[REDACTED] PASSWORD=[REDACTED] run"},
      {"Exec command 'x --password hunter2' uses", "Exec command 'x --password [REDACTED]' uses"},
      {"login -p --secret -v", "login -p --secret -v"},
      {"a?access_token=zzz&b=1", "a?access_token=[REDACTED]&b=1"},
      {"ls --all files", "ls --all files"},
      {"path=/tmp/x", "path=/tmp/x"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_command_text(in), out) << in;
}

TEST(StoredForm, RedactsInsideTextsAndBoundsEachTextAndTheWhole) {
  // long_text overruns by 10 bytes: it is cut to kStoredTextLimit bytes and marked with its
  // original length, kStoredTextLimit + 10.
  const std::string long_text(kStoredTextLimit + 10, 'x');
  // A two-byte character straddling the limit is not split.
  const std::string straddling = std::string(kStoredTextLimit - 1, 'y') + "\xC3\xA9tail";
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {Json{{"command", "deploy --token SECRET now"}, {"n", 1}},
       Json{{"command", "deploy --token [REDACTED] now"}, {"n", 1}}},
      {Json{{"argv", {"x", "PASSWORD=hunter2"}}, {"api_key", "k"}},
       Json{{"argv", {"x", "PASSWORD=[REDACTED]"}}, {"api_key", "[REDACTED]"}}},
      {Json{{"c", long_text}},
       Json{{"c", std::string(kStoredTextLimit, 'x') + "\u2026[truncated, " +
                      std::to_string(long_text.size()) + " bytes]"}}},
      {Json(straddling), Json(std::string(kStoredTextLimit - 1, 'y') + "\u2026[truncated, " +
                              std::to_string(straddling.size()) + " bytes]")},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_request_form(c.in), c.out) << c.in.dump();

  // 64 texts of half the limit each: no single one is cut, yet the whole exceeds
  // kStoredRequestLimit, so it is replaced by a summary carrying truncated true and the original
  // compact size, and the summary fits the limit.
  Json many = Json::array();
  for (int i = 0; i < 64; ++i) many.push_back(std::string(kStoredTextLimit / 2, 'z'));
  const Json whole = stored_request_form(many);
  EXPECT_EQ(whole["truncated"], true);
  EXPECT_EQ(whole["bytes"], common::to_compact(many).size());
  EXPECT_LE(common::to_compact(whole).size(), kStoredRequestLimit);
}

TEST_F(AuditTest, LongRationaleIsStoredBoundedAndHashedAsStored) {
  // A 100 000-byte rationale is cut to about the text limit (the marker adds under 64 bytes),
  // stored that way and hashed as stored, so verify, recomputing from the row, still matches.
  const AuditEntry e = append(record("Exec command '" + std::string(100'000, 'a') + "' refused"));
  EXPECT_LT(e.rationale.size(), kStoredTextLimit + 64);
  EXPECT_NE(e.rationale.find("[truncated, "), std::string::npos);
  EXPECT_EQ(query_text("SELECT rationale FROM audit_log"), e.rationale);
  EXPECT_TRUE(verify().ok);
}

TEST_F(AuditTest, RationaleIsStoredRedactedAndHashedAsStored) {
  // Command text inside the rationale is redacted before hashing, so the stored and hashed forms
  // agree.
  const AuditEntry e = append(record("Exec command 'deploy --token abc' refused"));
  EXPECT_EQ(e.rationale, "Exec command 'deploy --token [REDACTED]' refused");
  EXPECT_EQ(query_text("SELECT rationale FROM audit_log"), e.rationale);
  EXPECT_TRUE(verify().ok);
}

TEST_F(AuditTest, PromptRelabelKeepsChainValid) {
  const AuditEntry older = append(record("a", AuditDecision::PromptPending, "corr"));
  const AuditEntry newer = append(record("b", AuditDecision::PromptPending, "corr"));
  const AuditEntry lone = append(record("c", AuditDecision::PromptPending));
  // Each call relabels the newest entry with this correlation that is still prompt_pending: the
  // first reaches newer only, the second older, the third finds none and still succeeds, as does
  // the unknown "other". The entry without a correlation is never touched.
  ASSERT_TRUE(set_prompt_audit_decision(db(), "corr", AuditDecision::PromptAllow).ok());
  auto decision = [&](const AuditEntry& e) {
    return query_text("SELECT decision FROM audit_log WHERE id='" + e.id + "'");
  };
  EXPECT_EQ(decision(newer), "prompt_allow");
  EXPECT_EQ(decision(older), "prompt_pending");
  ASSERT_TRUE(set_prompt_audit_decision(db(), "corr", AuditDecision::PromptExpired).ok());
  EXPECT_EQ(decision(older), "prompt_expired");
  ASSERT_TRUE(set_prompt_audit_decision(db(), "corr", AuditDecision::PromptDeny).ok());
  ASSERT_TRUE(set_prompt_audit_decision(db(), "other", AuditDecision::PromptDeny).ok());
  EXPECT_EQ(decision(lone), "prompt_pending");
  // The stored entry_hash stays as first computed, yet the check below reports a whole chain.
  EXPECT_EQ(query_text("SELECT entry_hash FROM audit_log WHERE id='" + newer.id + "'"),
            newer.entry_hash);
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
}

TEST_F(AuditTest, LinkCheckFindsEdits) {
  struct Case {
    std::string name;
    std::string edit;  // applied to the rows seq 0..3
    AuditChainStatus expected;
  };
  // Expected seq is the first row that fails. An edited field breaks its own row because its
  // recomputed hash differs; an edited entry_hash breaks that row, also when it is the last one;
  // request_json is outside the hash, so the chain holds. Relabelling a deny as prompt_allow is
  // caught, unlike the prompt relabel above.
  const Case cases[] = {
      {"untouched", "", {true, std::nullopt}},
      {"prev_hash",
       "UPDATE audit_log SET prev_hash = '" + std::string(64, 'a') + "' WHERE seq = 2",
       {false, 2}},
      {"middle entry_hash",
       "UPDATE audit_log SET entry_hash = '" + std::string(64, 'b') + "' WHERE seq = 1",
       {false, 1}},
      {"last entry_hash",
       "UPDATE audit_log SET entry_hash = '" + std::string(64, 'c') + "' WHERE seq = 3",
       {false, 3}},
      {"rationale", "UPDATE audit_log SET rationale = 'nothing to see' WHERE seq = 2", {false, 2}},
      {"subject", "UPDATE audit_log SET subject = 'other' WHERE seq = 0", {false, 0}},
      {"deny relabelled allow",
       "UPDATE audit_log SET decision = 'allow' WHERE seq = 1",
       {false, 1}},
      {"deny relabelled prompt_allow",
       "UPDATE audit_log SET decision = 'prompt_allow' WHERE seq = 1",
       {false, 1}},
      {"request_json",
       "UPDATE audit_log SET request_json = '{}' WHERE seq = 1",
       {true, std::nullopt}},
  };
  // A store each: emptying one under its writer would itself be a cut-short log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "velmoran.db";
    // The checking connection is opened before the writer and stays open through the edit and the
    // check.
    auto conn = open_database(path);
    ASSERT_TRUE(conn.ok());
    {
      AuditWriter writer(path);
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_durably(writer, record(numbered("r", i))));
    }
    if (!c.edit.empty()) {
      ASSERT_EQ(sqlite3_exec(conn->handle(), c.edit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The result is dereferenced: the check itself must not return an error here.
    EXPECT_EQ(*verify_audit_chain(*conn), c.expected);
  }
}

// A check goes on from where the last one ended; anything that could have changed an
// already-checked row sends it back to the start, so a break is still reported at once.
TEST_F(AuditTest, LaterChecksStillSeeEveryChangeToCheckedRows) {
  struct Case {
    const char* name;
    std::vector<std::string> edits;
    std::int64_t broken_at;
  };
  // Traced breaks: deleting seq 1 leaves seq 2 linking to a missing row, so the break is at 2; a
  // row slipped in at seq -1 with seq 0's hashes lies before the old start and is reported at -1;
  // with audit_generation_update dropped first, the update at seq 0 is still found.
  const Case cases[] = {
      {"update", {"UPDATE audit_log SET rationale = 'x' WHERE seq = 1"}, 1},
      {"relabel", {"UPDATE audit_log SET decision = 'allow' WHERE seq = 2"}, 2},
      {"delete", {"DELETE FROM audit_log WHERE seq = 1"}, 2},
      {"triggers dropped first",
       {"DROP TRIGGER audit_generation_update",
        "UPDATE audit_log SET rationale = 'x' WHERE seq = 0"},
       0},
      {"row slipped in below the head",
       {"INSERT INTO audit_log (id, seq, ts, action_type, request_json, decision, rationale, "
        "prev_hash, entry_hash) SELECT 'slipped', -1, ts, action_type, request_json, decision, "
        "rationale, prev_hash, entry_hash FROM audit_log WHERE seq = 0"},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "velmoran.db";
    auto conn = open_database(path);
    ASSERT_TRUE(conn.ok());
    AuditWriter writer(path);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_durably(writer, record(numbered("r", i))));
    // This check covers seq 0..2; the next one resumes after them and only has the new seq 3 to
    // add.
    EXPECT_EQ(*verify_audit_chain(*conn), (AuditChainStatus{true, std::nullopt}));
    ASSERT_TRUE(append_durably(writer, record("after the first check")));
    EXPECT_EQ(*verify_audit_chain(*conn), (AuditChainStatus{true, std::nullopt}));
    for (const auto& edit : c.edits) {
      ASSERT_EQ(sqlite3_exec(conn->handle(), edit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << edit;
    }
    // Run twice: the second check must report the same break, so a break is not forgotten once
    // reported.
    EXPECT_EQ(*verify_audit_chain(*conn), (AuditChainStatus{false, c.broken_at}));
    EXPECT_EQ(*verify_audit_chain(*conn), (AuditChainStatus{false, c.broken_at}));
  }
}

TEST(AuditChainCheck, AnotherFileAtTheSamePathIsCheckedFromItsStart) {
  testing::TempDir dir;
  const auto path = dir.path() / "velmoran.db";
  const auto other = dir.path() / "other.db";
  auto fill = [](const std::filesystem::path& file, int count, const char* edit) {
    auto conn = open_database(file);
    ASSERT_TRUE(conn.ok());
    {
      AuditWriter writer(file);
      for (int i = 0; i < count; ++i) ASSERT_TRUE(append_durably(writer, record(numbered("r", i))));
    }
    if (edit != nullptr) {
      ASSERT_EQ(sqlite3_exec(conn->handle(), edit, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(verify_audit_chain(*conn)->ok, edit == nullptr);
  };
  fill(path, 3, nullptr);
  // other.db holds five rows with its newest edited, so its own check fails at 4.
  fill(other, 5, "UPDATE audit_log SET rationale = 'x' WHERE seq = 4");
  // Same path, other rows (the inode number may even come back): no stale resume point.
  std::filesystem::remove(path);
  // The earlier check at this path had passed over seq 0..2; the break at 4 is found only if the
  // swapped-in file is read again from its start.
  std::filesystem::rename(other, path);
  auto reopened = open_database(path, OpenMode::Existing);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*verify_audit_chain(*reopened), (AuditChainStatus{false, 4}));
}

TEST_F(AuditTest, GapsInSeqAreAllowed) {
  // An empty store is a whole chain.
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
  std::string prev = kZeros;
  // Rows built by hand at seq 0, 1 and 5, each linking to the previous hash: only the links count,
  // not consecutive numbers, and the head is the highest seq with its hash.
  for (std::int64_t seq : {0, 1, 5}) {
    AuditEntry e;
    e.id = numbered("id-", seq);
    e.seq = seq;
    e.ts = common::now_utc();
    e.action_type = ActionType::FsRead;
    e.request_json = Json::object();
    e.decision = AuditDecision::Allow;
    e.rationale = "r";
    e.prev_hash = prev;
    // The same hashing the writer uses, so these rows pass the check.
    e.entry_hash = hash_audit_entry(audit_hash_input(e));
    prev = e.entry_hash;
    ASSERT_TRUE(insert_audit_row(db(), e).ok());
  }
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
  auto head = audit_chain_head(db());
  ASSERT_TRUE(head.ok() && head->has_value());
  EXPECT_EQ((*head)->first, 5);
  EXPECT_EQ((*head)->second, prev);
}

TEST_F(AuditTest, PageQueryFiltersAndPaging) {
  // Six entries: subject "main" on even i (0, 2, 4); action exec for seq 0..2, fs_read for 3..5.
  for (int i = 0; i < 6; ++i) {
    AuditRecord r = record(numbered("r", i));
    r.subject = i % 2 == 0 ? std::optional<std::string>("main") : std::nullopt;
    r.action_type = i < 3 ? ActionType::Exec : ActionType::FsRead;
    append(r);
  }
  auto seqs = [&](std::int64_t limit, std::int64_t offset, std::optional<std::string> action,
                  std::optional<std::string> subject) {
    auto entries = list_audit_entries(db(), limit, offset, action, subject);
    EXPECT_TRUE(entries.ok());
    std::vector<std::int64_t> out;
    for (const auto& e : *entries) out.push_back(e.seq);
    return out;
  };
  using V = std::vector<std::int64_t>;
  // Newest first; limit -1 returns all, limit 2 offset 1 skips seq 5, a negative offset acts as 0,
  // and the action filter matches the stored lowercase name exactly, so "EXEC" finds nothing.
  EXPECT_EQ(seqs(-1, 0, {}, {}), (V{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(seqs(2, 1, {}, {}), (V{4, 3}));
  EXPECT_EQ(seqs(2, -3, {}, {}), (V{5, 4}));
  EXPECT_EQ(seqs(-1, 0, {}, "main"), (V{4, 2, 0}));
  EXPECT_EQ(seqs(-1, 0, "exec", "main"), (V{2, 0}));
  EXPECT_EQ(seqs(-1, 0, "fs_read", {}), (V{5, 4, 3}));
  EXPECT_EQ(seqs(-1, 0, "EXEC", {}), V{});
}

TEST_F(AuditTest, RowReaderIsLenient) {
  append(record("r"));
  // Each column made unreadable in its own way; the reader substitutes instead of failing: an
  // unparsable ts becomes a time no earlier than the listing, an unknown decision reads as Deny,
  // an unknown action_type as Exec, an unparsable request_json as null, while a valid result_json
  // is kept.
  exec(
      "UPDATE audit_log SET ts = 'soon', decision = 'Allow', request_json = '{', "
      "result_json = '[1]', action_type = 'Shell'");
  const auto before = common::now_utc();
  auto entries = list_audit_entries(db(), -1, 0, {}, {});
  ASSERT_TRUE(entries.ok());
  const AuditEntry& e = entries->front();
  EXPECT_GE(e.ts, before);
  EXPECT_EQ(e.decision, AuditDecision::Deny);
  EXPECT_TRUE(e.request_json.is_null());
  EXPECT_EQ(e.result_json, Json::parse("[1]"));
  EXPECT_EQ(e.action_type, ActionType::Exec);
  // An unparsable result_json becomes absent rather than null.
  exec("UPDATE audit_log SET result_json = 'nope'");
  EXPECT_FALSE(list_audit_entries(db(), -1, 0, {}, {})->front().result_json.has_value());
  // A non-integer seq is the one case that fails the whole listing.
  exec("UPDATE audit_log SET seq = 'x'");
  EXPECT_FALSE(list_audit_entries(db(), -1, 0, {}, {}).ok());
}

TEST_F(AuditTest, ConcurrentAppendsGiveAGaplessChain) {
  AuditWriter writer(db_path());
  // 8 threads of 120 plus 40 singles: 8 × 120 + 40 = 1000 entries, as asserted below.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 120;
  constexpr int kSingles = 40;  // through a second writer, racing the group commits
  // One slot per appender thread plus the last for the second writer's singles.
  std::vector<std::vector<AuditEntry>> results(kThreads + 1);
  std::vector<std::thread> threads;
  start_appenders(writer, kThreads, kPerThread, threads, &results);
  threads.emplace_back([&] {
    AuditWriter second(db_path());
    for (int i = 0; i < kSingles; ++i) {
      auto e = append_durably(second, record(numbered("single-", i)));
      ASSERT_TRUE(e.ok()) << e.error().message;
      results[kThreads].push_back(*e);
    }
  });
  for (auto& th : threads) th.join();

  const int total = kThreads * kPerThread + kSingles;
  ASSERT_EQ(total, 1000);
  std::set<std::int64_t> seqs;
  for (const auto& per_thread : results) {
    // Within one thread seq rises in append order; across all, 1000 distinct seqs from 0 to 999
    // means no gap and no duplicate, though two writers commit into the same log.
    for (std::size_t i = 0; i < per_thread.size(); ++i) {
      seqs.insert(per_thread[i].seq);
      if (i > 0) {
        EXPECT_GT(per_thread[i].seq, per_thread[i - 1].seq);
      }
      EXPECT_EQ(query_text("SELECT entry_hash FROM audit_log WHERE seq = " +
                           std::to_string(per_thread[i].seq)),
                per_thread[i].entry_hash);
    }
  }
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(*seqs.begin(), 0);
  EXPECT_EQ(*seqs.rbegin(), total - 1);
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), std::to_string(total));
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
}

TEST_F(AuditTest, FailedAppendWritesNothingAndTheChainGoesOn) {
  // The trigger aborts the insert of any record whose rationale is 'boom', inside the writer's
  // transaction.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON audit_log WHEN NEW.rationale = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  AuditWriter writer(db_path());
  ASSERT_TRUE(append_durably(writer, record("first")).ok());
  auto failed = append_durably(writer, record("boom"));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("refused by test"), std::string::npos);
  auto next = append_durably(writer, record("second"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  // The failed record took no seq: the next gets 1, right after "first", and only two rows exist.
  EXPECT_EQ(next->seq, 1);
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), "2");
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
}

// A prompt is stored in its entry's transaction, in its stored form: a group that fails stores
// neither, so no entry ever names a prompt that was not stored.
TEST_F(AuditTest, PromptIsStoredWithItsEntryOrNotAtAll) {
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON audit_log WHEN NEW.rationale = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto prompt = [](std::string id) {
    NewPrompt p;
    p.id = std::move(id);
    p.action_type = ActionType::Exec;
    p.request.action_type = ActionType::Exec;
    p.request.params = Json::parse(R"({"command":"deploy --token hunter2"})");
    p.created_at = common::now_utc();
    p.expires_at = p.created_at + std::chrono::minutes(2);
    return p;
  };
  AuditWriter writer(db_path());
  // The failing record's prompt "lost" must not be stored; the next record's prompt is stored with
  // its command token redacted.
  ASSERT_FALSE(append_durably(writer, record("boom"), prompt("lost")).ok());
  auto kept = append_durably(writer, record("asks"), prompt("kept"));
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(query_text("SELECT count(*) FROM prompts WHERE id = 'lost'"), "0");
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), "1");
  const std::string stored = query_text("SELECT request_json FROM prompts WHERE id = 'kept'");
  EXPECT_NE(stored.find("[REDACTED]"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
}

TEST_F(AuditTest, WriterCheckpointsAndKeepsTheWalSmall) {
  const auto main_file = db_path();
  {
    // The second argument, 20, is the threshold the checkpointer reacts to; 80 entries pass it
    // several times.
    AuditWriter writer(db_path(), 20);
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(append_durably(writer, record(numbered("r", i))).ok());
    // About 8 pages per entry: without checkpoints and restarts the WAL would pass 2.5 MB. The
    // checkpoint runs beside the writer, so the WAL restarts some commits after the threshold
    // (more on a loaded machine).
    EXPECT_LT(std::filesystem::file_size(main_file.string() + "-wal"), 1024u * 1024);
  }
  // The fixture's open connection keeps the WAL, so only checkpointed rows are in the main file.
  const auto copy = dir_.path() / "main-only.db";
  // Only the main file is copied, without its -wal, so the copy shows just checkpointed rows; a
  // count above 0 proves a checkpoint ran while the writer lived.
  std::filesystem::copy_file(main_file, copy);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM audit_log", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_GT(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
  // The fixture's connection, which reads the WAL too, still finds all 80.
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), "80");
}

// Commits never stop under steady load, so the checkpointer holds them back for its last round;
// without that the WAL could not start over and would keep growing.
TEST_F(AuditTest, WalStartsOverUnderSteadyLoad) {
  constexpr int kThreshold = 30;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  {
    // 8 threads × 150 = 1200 entries pushed as fast as the writer takes them, so commits never
    // pause.
    AuditWriter writer(db_path(), kThreshold);
    std::vector<std::thread> threads;
    start_appenders(writer, kThreads, kPerThread, threads);
    for (auto& th : threads) th.join();
    const auto wal = std::filesystem::file_size(db_path().string() + "-wal");
    // About 0.5 MB with the held rounds, over 10 MB without.
    EXPECT_LT(wal, 40u * kThreshold * 4096);
  }
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), std::to_string(kThreads * kPerThread));
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
}

// Groups far past the size of one write (the WAL writes of a commit are gathered, then written
// in pieces the default VFS takes) reach other connections whole.
TEST_F(AuditTest, LargeGroupsReachOtherConnectionsWhole) {
  AuditWriter writer(db_path());
  std::mutex mu;
  std::condition_variable all_done;
  int answered = 0;
  int failures = 0;
  constexpr int kRecords = 600;
  for (int i = 0; i < kRecords; ++i) {
    // Each rationale is 4000 x's followed by the index; the callback counts answers and failures
    // under mu and wakes the waiting test.
    writer.submit(record(numbered(std::string(4000, 'x'), i)), [&](common::Result<AuditEntry> e) {
      std::lock_guard lock(mu);
      ++answered;
      if (!e) ++failures;
      all_done.notify_one();
    });
  }
  std::unique_lock lock(mu);
  // Waits for all 600 callbacks, so mu, answered and failures are not touched after this.
  all_done.wait(lock, [&] { return answered == kRecords; });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), std::to_string(kRecords));
  // 600 × 4000 = 2 400 000 plus the index digits: ten one-digit (0..9), ninety two-digit (10..99),
  // five hundred three-digit (100..599), so 10 + 180 + 1500, total 2 401 690; it matches only if
  // every rationale was stored whole.
  EXPECT_EQ(query_text("SELECT sum(length(rationale)) FROM audit_log"),
            std::to_string(kRecords * 4000 + 10 * 1 + 90 * 2 + 500 * 3));
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
}

TEST_F(AuditTest, SubmittedEntriesAreReportedOnceEachInChainOrder) {
  AuditWriter writer(db_path());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::mutex mu;
  std::condition_variable all_done;
  std::vector<AuditEntry> reported;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Half the threads may commit their own records whenever the writer is idle.
    const auto caller = t % 2 == 0 ? AuditWriter::Caller::Alone : AuditWriter::Caller::Busy;
    threads.emplace_back([&, t, caller] {
      for (int i = 0; i < kPerThread; ++i) {
        writer.submit(
            record(numbered(numbered("t", t) + "-", i)), std::nullopt,
            [&](common::Result<AuditEntry> e) {
              std::lock_guard lock(mu);
              if (e) {
                reported.push_back(*e);
              } else {
                ++failures;
              }
              all_done.notify_one();
            },
            caller);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::unique_lock lock(mu);
  // Joining the threads is not enough, since callbacks may still be due on the writer's threads;
  // wait until every record has reported.
  all_done.wait(lock, [&] { return reported.size() + failures == kThreads * kPerThread; });
  EXPECT_EQ(failures, 0);
  // Reported in commit order: seq rises without gaps, and each entry is stored as reported.
  for (std::size_t i = 0; i < reported.size(); ++i) {
    // reported[i].seq == i: callbacks run in commit order without gaps, whichever thread runs
    // them.
    EXPECT_EQ(reported[i].seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(query_text("SELECT entry_hash FROM audit_log WHERE id = '" + reported[i].id + "'"),
              reported[i].entry_hash);
  }
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
}

// An idle writer leaves a lone caller's record to it: answered before submit returns, on the
// submitting thread, with no wake-up of another thread on the way.
TEST_F(AuditTest, IdleWriterAnswersALoneCallerOnItsThread) {
  AuditWriter writer(db_path());
  bool answered_here = false;
  // Up to 50 tries, each after a 2 ms pause; passes once a callback runs on this thread. The
  // promise carries the callback's thread id out, and get() waits for it.
  for (int i = 0; i < 50 && !answered_here; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the writer settles idle
    std::promise<std::thread::id> on;
    auto answered_on = on.get_future();
    writer.submit(
        record(numbered("idle", i)), std::nullopt,
        [&on](common::Result<AuditEntry> e) {
          EXPECT_TRUE(e.ok());
          on.set_value(std::this_thread::get_id());
        },
        AuditWriter::Caller::Alone);
    answered_here = answered_on.get() == std::this_thread::get_id();
  }
  EXPECT_TRUE(answered_here);
  // A busy caller's record always goes to the writer's threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::promise<std::thread::id> busy_on;
  // The two-argument submit: its callback must come from another thread than the test's.
  writer.submit(record("busy"), [&busy_on](common::Result<AuditEntry>) {
    busy_on.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(busy_on.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(verify(), (AuditChainStatus{true, std::nullopt}));
}

TEST_F(AuditTest, StopReportsEverythingQueuedAndRefusesLaterRecords) {
  auto writer = std::make_unique<AuditWriter>(db_path());
  // Atomic because callbacks run on the writer's threads.
  std::atomic<int> ok{0};
  for (int i = 0; i < 200; ++i) {
    writer->submit(record(numbered("q", i)), [&](common::Result<AuditEntry> e) {
      if (e) ++ok;
    });
  }
  // stop returns only after every queued record was committed and answered: all 200 are counted
  // right after it.
  writer->stop();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), "200");

  std::optional<std::string> refused;
  // After stop the callback gets its error before submit returns, which is why refused is read at
  // once.
  writer->submit(record("late"), [&](common::Result<AuditEntry> e) {
    if (!e) refused = e.error().message;
  });
  EXPECT_EQ(refused, "the audit log is closed");
  // Destroying the writer stops it again; nothing more is written.
  writer.reset();  // a second stop is harmless
  EXPECT_EQ(query_text("SELECT count(*) FROM audit_log"), "200");
}

TEST(AuditWriterErrors, FailedOpenIsReported) {
  testing::TempDir dir;
  // A regular file where a directory is needed makes creating the database directory fail.
  const auto blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  // Construction reports nothing; the failure comes back as the error of the first append.
  AuditWriter writer(blocker / "db" / "velmoran.db");
  auto e = append_durably(writer, record());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find("creating db directory"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::core
