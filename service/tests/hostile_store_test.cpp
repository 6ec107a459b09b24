// What a local process can do to the store files under a running service: replace them, take the
// WAL's name, hold the write lock, read them. The service fails closed and never answers a
// decision differently from what it stored.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "service_process.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/store.h"

namespace velmoran::service::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

HttpResult authorize(const ServiceProcess& service, const std::string& correlation) {
  return service.request("POST", "/api/authorize", service.plugin_token(),
                         common::to_compact(common::Json{{"action_type", "fs_read"},
                                                         {"tool_name", "read"},
                                                         {"correlation_id", correlation},
                                                         {"params", {{"path", "/etc/hosts"}}}}),
                         {"Content-Type: application/json"});
}

// The audit entries a store file holds, read from a copy: on its own, or with the given WAL.
std::vector<core::AuditEntry> stored_entries(const fs::path& file, const fs::path& scratch,
                                             const std::optional<fs::path>& wal = std::nullopt) {
  const auto copy = scratch / "copy.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
  fs::copy_file(file, copy);
  if (wal && fs::exists(*wal)) fs::copy_file(*wal, copy.string() + "-wal");
  auto db = core::open_database(copy);
  EXPECT_TRUE(db);
  if (!db) return {};
  // A part of the store on its own: only its links are checked, not the service's head record.
  EXPECT_EQ(sqlite3_exec(db->handle(), "DELETE FROM settings WHERE key = 'audit_head_file'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto entries = core::list_audit_entries(*db, -1, 0, std::nullopt, std::nullopt);
  EXPECT_TRUE(entries);
  auto chain = core::verify_audit_chain(*db);
  EXPECT_TRUE(chain && chain->ok);
  return entries ? *entries : std::vector<core::AuditEntry>{};
}

struct Answers {
  std::mutex mu;
  std::vector<std::string> answered_ids;          // 200: the entry's log_id
  std::vector<std::string> refused_correlations;  // anything else
  std::atomic<int> refused{0};

  void add(const HttpResult& r, const std::string& correlation) {
    std::lock_guard lock(mu);
    if (r.status == 200) {
      answered_ids.push_back(r.json()["log_id"]);
    } else {
      refused_correlations.push_back(correlation);
      ++refused;
    }
  }
};

TEST(HostileStore, ReplacedStoreFailsClosedAndLosesNoAnsweredDecision) {
  ServiceProcess service;
  service.start();
  const fs::path db_path = service.db_path();
  const fs::path kept = service.home() / "original.db";  // a second name for the opened file
  ASSERT_EQ(::link(db_path.c_str(), kept.c_str()), 0);
  TempDir other;
  const fs::path fresh = other.path() / "fresh.db";
  { ASSERT_TRUE(core::open_database(fresh)); }  // closed cleanly: no WAL left beside it

  Answers answers;
  std::atomic<bool> replaced{false};
  std::atomic<int> after_replacement{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 400 && after_replacement.load() < 40; ++i) {
        const std::string correlation = std::to_string(t) + "-" + std::to_string(i);
        answers.add(authorize(service, correlation), correlation);
        if (replaced.load()) ++after_replacement;
      }
    });
  }
  while (true) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(answers.mu);
    if (answers.answered_ids.size() >= 40) break;
  }
  fs::rename(fresh, db_path);
  replaced = true;
  for (auto& c : clients) c.join();

  // Fail closed from the first request that sees the new file on.
  auto late = authorize(service, "late");
  EXPECT_EQ(late.status, 500) << late.body;
  EXPECT_NE(late.body.find("was deleted or replaced"), std::string::npos) << late.body;
  auto status = service.get("/api/status");
  EXPECT_EQ(status.status, 500);
  EXPECT_NE(status.body.find("restarted"), std::string::npos) << status.body;
  EXPECT_GT(answers.refused.load(), 0);
  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_NE(service.output().find("was deleted or replaced while the service was running"),
            std::string::npos);

  // Every answered decision is in the file the service opened (with the WAL it was writing,
  // which still has its name); nothing went to the new one.
  std::set<std::string> stored;
  for (const auto& e : stored_entries(kept, other.path(), db_path.string() + "-wal")) {
    stored.insert(e.id);
  }
  for (const auto& id : answers.answered_ids) EXPECT_EQ(stored.count(id), 1u) << id;
  EXPECT_TRUE(stored_entries(db_path, other.path()).empty());
}

// However the WAL stops being durable under a running service, the answers match the store:
// an answered decision is in the main file and announced, a refused one is stored nowhere, and
// the service refuses from then on.
TEST(HostileStore, BrokenWalAnswersOnlyWhatIsStored) {
  struct Case {
    const char* name;
    std::function<void(const ServiceProcess&, const fs::path& trigger)> break_wal;
  };
  const Case cases[] = {
      {"WAL taken away",
       [](const ServiceProcess& service, const fs::path&) {
         const fs::path wal = service.db_path().string() + "-wal";
         ASSERT_TRUE(fs::exists(wal));
         fs::rename(wal, service.home() / "moved-wal");
         fs::create_directory(wal);
       }},
      {"WAL flush fails",
       [](const ServiceProcess&, const fs::path& trigger) { std::ofstream{trigger} << "fail"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const fs::path trigger = scratch.path() / "fail-wal-sync";
    ServiceProcess::Options options;
    options.env = {{"LD_PRELOAD", QM_WAL_SYNC_FAILURE_SHIM},
                   {"QM_FAIL_WAL_SYNC_AFTER", trigger.string()}};
    ServiceProcess service(options);
    service.start();
    RawStream events(service.port(), get_request_text("/api/events", service.token()));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 5s));
    Answers answers;
    for (int i = 0; i < 5; ++i) {
      const std::string correlation = "before-" + std::to_string(i);
      answers.add(authorize(service, correlation), correlation);
    }
    c.break_wal(service, trigger);
    for (int i = 0; i < 10; ++i) {
      const std::string correlation = "after-" + std::to_string(i);
      answers.add(authorize(service, correlation), correlation);
    }
    ASSERT_EQ(answers.answered_ids.size() + answers.refused_correlations.size(), 15u);
    EXPECT_GT(answers.refused.load(), 0);
    ASSERT_FALSE(answers.answered_ids.empty());
    events.read_until(answers.answered_ids.back(), 5s);
    EXPECT_EQ(service.stop(SIGTERM), 0);
    const fs::path wal = service.db_path().string() + "-wal";
    if (fs::is_directory(wal)) fs::remove(wal);

    // Answered decisions were moved into the main file; nothing refused is anywhere.
    std::set<std::string> ids, correlations;
    for (const auto& e : stored_entries(service.db_path(), scratch.path())) ids.insert(e.id);
    for (const auto& e : stored_entries(service.db_path(), scratch.path(), wal)) {
      if (e.correlation_id) correlations.insert(*e.correlation_id);
    }
    std::set<std::string> announced;
    for (const auto& event : sse_events(events.received())) {
      if (event.value("type", "") == "audit_entry") announced.insert(event.value("log_id", ""));
    }
    for (const auto& id : answers.answered_ids) {
      EXPECT_EQ(ids.count(id), 1u) << "answered but not stored: " << id;
      EXPECT_EQ(announced.count(id), 1u) << "answered but not announced: " << id;
    }
    for (const auto& correlation : answers.refused_correlations) {
      EXPECT_EQ(correlations.count(correlation), 0u) << "refused but stored: " << correlation;
    }
  }
}

TEST(HostileStore, HeldWriteLockDoesNotStallReadsOfFreshThreads) {
  ServiceProcess service;
  service.start();
  auto db = core::open_database(service.db_path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(core::store_setting(*db, "held", "x"));
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, &err), SQLITE_OK);
  // Every request may land on a thread that has not opened the store yet.
  for (int i = 0; i < 12; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto rules = service.get("/api/rules");
    EXPECT_EQ(rules.status, 200) << rules.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "request " << i;
  }
  sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

TEST(HostileStore, StoreFilesAreOwnerOnly) {
  struct Case {
    const char* name;
    bool existing_open_store;
  };
  for (const Case& c : {Case{"new store", false}, Case{"existing world-readable store", true}}) {
    SCOPED_TRACE(c.name);
    ServiceProcess service;
    std::optional<core::PolicyDb> db;  // open: its WAL and SHM stay
    if (c.existing_open_store) {
      auto opened = core::open_database(service.db_path());
      ASSERT_TRUE(opened);
      db.emplace(std::move(*opened));
      ASSERT_TRUE(core::store_setting(*db, "seen", "1"));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto file = service.db_path().string() + suffix;
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
      }
    }
    service.start();
    ASSERT_EQ(authorize(service, "x").status, 200);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      const auto file = service.db_path().string() + suffix;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
}

// The newest entries deleted with sqlite3, with the service stopped or running: the chain is
// broken, the log says why, and it stays so after a restart and newer decisions.
TEST(HostileStore, NewestEntriesDeletedAreABrokenChain) {
  auto delete_newest_three = [](const fs::path& store) {
    auto db = core::open_database(store, core::OpenMode::Existing);
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_exec(db->handle(),
                           "DELETE FROM audit_log WHERE seq > (SELECT max(seq) FROM audit_log) - 3",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  };
  auto expect_broken = [](const ServiceProcess& service, const char* when) {
    SCOPED_TRACE(when);
    auto audit = service.get("/api/audit?limit=1");
    ASSERT_EQ(audit.status, 200);
    EXPECT_EQ(audit.json()["chain_integrity_ok"], false);
    EXPECT_EQ(service.get("/api/status").json()["chain_integrity_ok"], false);
  };
  auto says_why = [](const ServiceProcess& service) {
    return service.output().find("audit chain broken: The audit log") != std::string::npos &&
           service.output().find("removed") != std::string::npos;
  };
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "while running" : "while stopped");
    ServiceProcess service;
    service.start();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(authorize(service, "c" + std::to_string(i)).status, 200);
    EXPECT_EQ(service.get("/api/audit?limit=1").json()["chain_integrity_ok"], true);
    if (running) {
      delete_newest_three(service.db_path());
      expect_broken(service, "at once");
      ASSERT_EQ(authorize(service, "after").status, 200);
      expect_broken(service, "after a newer decision");
      ASSERT_EQ(service.stop(SIGTERM), 0);
    } else {
      ASSERT_EQ(service.stop(SIGTERM), 0);
      delete_newest_three(service.db_path());
    }
    service.start();
    expect_broken(service, "after a restart");
    EXPECT_TRUE(says_why(service)) << service.output();
    ASSERT_EQ(authorize(service, "later").status, 200);
    expect_broken(service, "after a restart and a newer decision");
  }
}

}  // namespace
}  // namespace velmoran::service::testing
