// Audit appends per second on a file store next to plain one-row SQLite commits on the same
// disk, both in WAL mode with synchronous FULL.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "velmoran/core/audit_writer.h"

namespace velmoran::core {
namespace {

// One fixed record, built once per benchmark function and passed by reference to every append, so
// each iteration writes the same subject, request and rationale.
AuditRecord bench_record() {
  AuditRecord r;
  r.correlation_id = "corr-1";
  r.subject = "main";
  r.action_type = ActionType::Exec;
  r.request = Json::parse(R"({"command":"git status","cwd":"/srv/ws","api_key":"sk-1"})");
  r.decision = AuditDecision::Allow;
  r.rule_id = "git";
  r.rationale = "Matched allow rule 'git' (precedence 100). ";
  return r;
}

// Shared by every thread of a run: Google Benchmark calls Setup and Teardown once per run, not
// once per thread, so with Threads(8) all eight threads submit to this one writer.
std::shared_ptr<AuditWriter> g_writer;

void audit_setup(const benchmark::State&) {
  // Each run gets a new folder, so every run starts on an empty store and runs never see each
  // other's entries.
  g_writer = std::make_shared<AuditWriter>(bench::fresh_dir("audit") / "velmoran.db");
}
void audit_teardown(const benchmark::State&) {
  // Dropping the only reference destroys the writer at the end of the run; the folder stays until
  // process exit, when fresh_dir's cleanup removes it.
  g_writer.reset();
}

void BM_AuditAppend(benchmark::State& state) {
  const AuditRecord record = bench_record();
  for (auto _ : state) {
    // Blocks until the writer answers, so one iteration is one full submit-to-durable round trip;
    // with Threads(8) up to eight appends wait at once and the writer can commit them together.
    auto e = bench::append_durably(*g_writer, record);
    if (!e) {
      state.SkipWithError(e.error().message.c_str());
      break;
    }
  }
  // Items per second then equals durable appends per second, the figure main.cpp records and
  // divides.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditAppend)
    ->Setup(audit_setup)
    ->Teardown(audit_teardown)
    ->UseRealTime()
    ->MinTime(2.0);
// The same benchmark with eight threads on the shared writer, so concurrent appends can share
// commits; main.cpp tells the two runs apart by the "threads:8" in the run name.
BENCHMARK(BM_AuditAppend)
    ->Setup(audit_setup)
    ->Teardown(audit_teardown)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Threads(8);

// Set once per run by plain_setup and read by every thread, each of which opens its own connection
// to this file.
std::filesystem::path g_plain_path;

void plain_setup(const benchmark::State&) {
  g_plain_path = bench::fresh_dir("plain") / "plain.db";
  sqlite3* db = nullptr;
  // WAL mode is stored in the database file, so the connections that BM_PlainCommit opens later
  // are already in WAL without setting it again.
  sqlite3_open(g_plain_path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT "
               "NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_PlainCommit(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(g_plain_path.c_str(), &db);
  // With Threads(8) there are eight connections competing for SQLite's single write lock; a busy
  // connection waits up to 5000 ms instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // synchronous is a per-connection setting, so it has to be set here on each thread's connection
  // rather than once in plain_setup.
  sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // Prepared once outside the timed loop, so an iteration costs only bind, step and reset.
  sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?1)", -1, &insert, nullptr);
  const std::string value(200, 'x');  // about the size of an audit row
  for (auto _ : state) {
    // SQLITE_STATIC is sound here because `value` outlives every step of the statement.
    sqlite3_bind_text(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    // No explicit transaction is open, so each step autocommits: one row, one durable commit.
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    // Reset is needed before the statement can run again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
// The writer's own ceiling: one thread keeps `range(0)` records in flight through submit(), so
// nothing but the writer and the flush limits the rate of durable entries.
void BM_AuditSubmitInFlight(benchmark::State& state) {
  // Caps how many records may be pending with the writer at once.
  const auto in_flight = static_cast<int>(state.range(0));
  const AuditRecord record = bench_record();
  std::mutex mu;
  std::condition_variable cv;
  int outstanding = 0;
  bool failed = false;
  // Runs on the writer's side when an append is answered; it frees a slot and wakes the submitting
  // loop, and any failure is remembered for after the loop.
  auto done = [&](common::Result<AuditEntry> e) {
    std::lock_guard lock(mu);
    --outstanding;
    if (!e) failed = true;
    cv.notify_one();
  };
  for (auto _ : state) {
    {
      std::unique_lock lock(mu);
      // Blocks once the cap is reached: with Arg(32), iteration 33 waits here until the first
      // answer has come back.
      cv.wait(lock, [&] { return outstanding < in_flight; });
      ++outstanding;
    }
    // Called after the lock is released, because `done` takes `mu` itself.
    g_writer->submit(record, done);
  }
  std::unique_lock lock(mu);
  // Waits for every answer before returning, because `done` refers to locals of this function.
  cv.wait(lock, [&] { return outstanding == 0; });
  if (failed) state.SkipWithError("an append failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditSubmitInFlight)
    ->Setup(audit_setup)
    ->Teardown(audit_teardown)
    ->Arg(32)
    ->Arg(256)
    ->UseRealTime()
    ->MinTime(3.0);

// plain_setup makes a new file for each run, so the eight-thread run does not start on the rows
// left by the one-thread run.
BENCHMARK(BM_PlainCommit)->Setup(plain_setup)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainCommit)->Setup(plain_setup)->UseRealTime()->MinTime(2.0)->Threads(8);

}  // namespace
}  // namespace velmoran::core

namespace velmoran::core {
namespace {

// Plain one-row commits on their own connection, for the interleaved comparison.
class PlainTable {
 public:
  explicit PlainTable(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS t "
                 "(id INTEGER PRIMARY KEY, v TEXT NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO t (v) VALUES (?1)", -1, &insert_, nullptr);
  }
  ~PlainTable() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  // One autocommitted row per call, like one iteration of BM_PlainCommit; returns false on any
  // step result other than SQLITE_DONE.
  bool commit() {
    sqlite3_bind_text(insert_, 1, value_.data(), static_cast<int>(value_.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string value_ = std::string(200, 'x');
};

using Clock = std::chrono::steady_clock;

// Alternates rounds of audit appends (1 or 8 threads) with rounds of plain one-row commits
// (1 thread) on the same disk, so drift in the disk's speed hits both sides alike.
void BM_AuditVsPlainInterleaved(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // Records per thread per round: with 8 threads and Iterations(160), that is 16×8×160 = 20480
  // audit appends against 16×160 = 2560 plain commits.
  constexpr int kRound = 16;
  const auto dir = bench::fresh_dir("interleaved");
  AuditWriter writer(dir / "velmoran.db");
  PlainTable plain(dir / "plain.db");
  const AuditRecord record = bench_record();
  double audit_seconds = 0;
  double plain_seconds = 0;
  std::int64_t audits = 0;
  std::int64_t commits = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // All threads share `writer` and `record` by reference; each append waits for its answer, so
      // a thread has at most one record pending.
      pool.emplace_back([&] {
        for (int i = 0; i < kRound; ++i) (void)bench::append_durably(writer, record);
      });
    }
    // Joined before t1 is taken, so the audit time covers the whole round up to the slowest
    // thread.
    for (auto& th : pool) th.join();
    auto t1 = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      if (!plain.commit()) state.SkipWithError("plain commit failed");
    }
    auto t2 = Clock::now();
    audit_seconds += std::chrono::duration<double>(t1 - t0).count();
    plain_seconds += std::chrono::duration<double>(t2 - t1).count();
    audits += static_cast<std::int64_t>(kRound) * threads;
    commits += kRound;
  }
  // Rates come from summed round times, not the benchmark's own timer, so each side is divided
  // only by the time spent on it.
  const double audit_rate = static_cast<double>(audits) / audit_seconds;
  const double plain_rate = static_cast<double>(commits) / plain_seconds;
  state.counters["audit_per_s"] = audit_rate;
  state.counters["plain_per_s"] = plain_rate;
  // Above 1 means audit appends ran faster than plain commits; main.cpp prints this against the
  // 0.70 target.
  state.counters["ratio"] = audit_rate / plain_rate;
}
// A fixed count of iterations gives both sides the same number of rounds in every run.
BENCHMARK(BM_AuditVsPlainInterleaved)
    ->ArgName("audit_threads")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(160)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmoran::core
