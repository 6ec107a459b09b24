// The chain's newest entry, recorded beside the store, makes a log that lost its newest entries
// a broken chain, also after a restart and after the log has grown again.
#include "velmoran/core/audit_head.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "test_support.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/audit_writer.h"

namespace velmoran::core {
namespace {

using testing::append_durably;

AuditRecord record(std::string rationale) {
  AuditRecord r;
  r.action_type = ActionType::Exec;
  r.request = Json::parse(R"({"command":"ls"})");
  r.decision = AuditDecision::Allow;
  r.rationale = std::move(rationale);
  return r;
}

class AuditHeadTest : public ::testing::Test {
 public:
  std::filesystem::path path() const { return path_; }

  // Starts a writer (a service start), appends `count` entries, stops it.
  void run_writer(int count) {
    AuditWriter writer(path());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(append_durably(writer, record("r" + std::to_string(i))).ok());
    }
  }
  void exec(const std::string& sql) {
    auto db = open_database(path(), OpenMode::Existing);
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(sqlite3_exec(db->handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  AuditChainStatus verify() {
    auto db = open_database(path(), OpenMode::Existing);
    EXPECT_TRUE(db.ok());
    auto status = verify_audit_chain(*db);
    EXPECT_TRUE(status.ok()) << status.error().message;
    return status.ok() ? *status : AuditChainStatus{};
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "velmoran.db";
};

constexpr const char* kDeleteNewestThree =
    "DELETE FROM audit_log WHERE seq > (SELECT max(seq) FROM audit_log) - 3";

TEST_F(AuditHeadTest, WhatHappensToTheStoreOrItsHeadRecordWhileStopped) {
  struct Case {
    const char* name;
    std::function<void(AuditHeadTest&)> change;
    const char* problem;  // empty: the chain holds
    std::optional<std::int64_t> at_seq;
  };
  const auto head_file = [](AuditHeadTest& t) { return head_file_path(t.path()); };
  const Case cases[] = {
      {"nothing", [](AuditHeadTest&) {}, "", std::nullopt},
      {"newest three deleted", [](AuditHeadTest& t) { t.exec(kDeleteNewestThree); },
       "The audit log ends before its newest recorded entry (5)", 3},
      {"every entry deleted", [](AuditHeadTest& t) { t.exec("DELETE FROM audit_log"); },
       "The audit log ends before its newest recorded entry (5)", 0},
      {"newest entry replaced",
       [](AuditHeadTest& t) {
         t.exec("UPDATE audit_log SET entry_hash = '" + std::string(64, 'e') + "' WHERE seq = 5");
       },
       // The link check sees this one first.
       "", 5},
      {"head record deleted", [&](AuditHeadTest& t) { std::filesystem::remove(head_file(t)); },
       "The record of the audit log's newest entry is missing", std::nullopt},
      {"head record rewritten",
       [&](AuditHeadTest& t) { std::ofstream(head_file(t)) << R"({"seq":2,"entry_hash":"x"})"; },
       "The record of the audit log's newest entry cannot be read", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fresh;
    path_ = fresh.path() / "velmoran.db";
    run_writer(6);
    c.change(*this);
    const bool holds = std::string(c.problem).empty() && !c.at_seq;
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      const auto status = verify();
      EXPECT_EQ(status.ok, holds);
      EXPECT_EQ(status.broken_at_seq, c.at_seq);
      EXPECT_TRUE(status.problem.starts_with(c.problem)) << status.problem;
    };
    check("before a restart");
    // A restart, and entries written after it, keep what was found.
    run_writer(4);
    check("after a restart and newer entries");
    run_writer(0);
    check("after another restart");
  }
}

TEST_F(AuditHeadTest, NewestEntriesDeletedUnderARunningWriter) {
  {
    AuditWriter writer(path());
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(append_durably(writer, record("before")).ok());
    exec(kDeleteNewestThree);
    EXPECT_FALSE(verify().ok);
    // The writer chains on from what is left (seq 3 again), and still reports the cut.
    auto next = append_durably(writer, record("after"));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->seq, 3);
    const auto status = verify();
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.broken_at_seq, 3);
    EXPECT_TRUE(status.problem.find("while the service was running") != std::string::npos)
        << status.problem;
  }
  run_writer(2);
  EXPECT_FALSE(verify().ok);
}

// A store written before head records existed has entries but neither the record nor the note
// that it should have one: it starts, gets a record of its head, and is guarded from then on.
TEST_F(AuditHeadTest, StoreFromBeforeHeadRecordsGetsOneAtItsFirstStart) {
  run_writer(5);
  std::filesystem::remove(head_file_path(path()));
  exec(std::string("DELETE FROM settings WHERE key = '") + kHeadFileSetting + "'");
  EXPECT_TRUE(verify().ok);
  run_writer(0);
  auto recorded = read_head_file(path());
  ASSERT_TRUE(recorded.ok());
  ASSERT_TRUE(recorded->has_value());
  EXPECT_EQ((*recorded)->head->seq, 4);
  EXPECT_TRUE(verify().ok);
  exec(kDeleteNewestThree);
  EXPECT_FALSE(verify().ok);
}

TEST_F(AuditHeadTest, NewStoreHoldsWithAndWithoutEntries) {
  run_writer(0);
  EXPECT_TRUE(verify().ok);
  auto recorded = read_head_file(path());
  ASSERT_TRUE(recorded.ok());
  ASSERT_TRUE(recorded->has_value());
  EXPECT_FALSE((*recorded)->head.has_value());
  run_writer(3);
  EXPECT_TRUE(verify().ok);
  EXPECT_EQ((*read_head_file(path()))->head->seq, 2);
}

}  // namespace
}  // namespace velmoran::core
