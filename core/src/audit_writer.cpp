#include "velmoran/core/audit_writer.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "audit_internal.h"
#include "common/fs.h"
#include "common/log.h"

namespace velmoran::core {

namespace {
// Bounds one transaction; later records wait for the next group.
constexpr std::size_t kMaxGroup = 512;

struct Queued {
  PendingAudit pending;
  AuditWriter::Done done;
};
using Group = std::vector<Queued>;

void report(Group& group, const common::Status& st) {
  for (auto& q : group) {
    if (st) {
      q.done(std::move(q.pending.entry));
    } else {
      q.done(st.error());
    }
  }
}

// SQLite names the WAL after the file it actually opened (symlinks resolved).
std::string wal_path_of(PolicyDb& db) {
  const char* main_name = sqlite3_db_filename(db.handle(), "main");
  const char* wal = main_name ? sqlite3_filename_wal(main_name) : nullptr;
  return wal ? std::string(wal) : std::string();
}

bool in_wal_mode(PolicyDb& db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  bool wal = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    wal = mode && std::string_view(mode) == "wal";
  }
  sqlite3_finalize(stmt);
  return wal;
}

}  // namespace

// Two stages: the writer thread inserts and commits groups without syncing, the flusher
// thread fdatasyncs the WAL and reports them. SQLite would checkpoint inside the COMMIT of
// the group that crossed the threshold; the hook only notes that one is due and the writer
// thread runs it between groups, so the WAL can be restarted from its beginning.
struct AuditWriter::Impl {
  std::filesystem::path path;
  int checkpoint_frames = kDefaultCheckpointFrames;

  std::mutex mu;
  std::condition_variable queued_cv;
  std::deque<Queued> queue;
  bool stopping = false;  // under mu

  std::mutex flush_mu;
  std::condition_variable committed_cv;
  std::vector<Group> committed;             // under flush_mu: in the WAL, not yet flushed
  std::string wal_path;                     // under flush_mu
  bool writer_done = false;                 // under flush_mu
  bool flushing = false;                    // under flush_mu: one flush at a time
  std::optional<common::FileFlusher> file;  // used by whoever flushes
  std::string file_path;

  // Writer thread only.
  std::optional<PolicyDb> db;
  bool flush_wal = false;  // false: the connection syncs each commit itself
  bool checkpoint_due = false;

  std::thread writer;
  std::thread flusher;

  common::Status open() {
    auto opened = open_database(path);
    if (!opened) return opened.error();
    db.emplace(std::move(*opened));
    sqlite3_wal_hook(db->handle(), &Impl::note_checkpoint_due, this);
    // Durability moves to the flusher's fdatasync; without a WAL file to flush, keep FULL.
    std::string wal = in_wal_mode(*db) ? wal_path_of(*db) : std::string();
    flush_wal = !wal.empty() && sqlite3_exec(db->handle(), "PRAGMA synchronous=NORMAL", nullptr,
                                             nullptr, nullptr) == SQLITE_OK;
    std::lock_guard lock(flush_mu);
    wal_path = std::move(wal);
    return {};
  }

  common::Status commit(Group& group) {
    if (!db) {
      if (auto st = open(); !st) return st;
    }
    std::vector<PendingAudit*> pending;
    pending.reserve(group.size());
    for (auto& q : group) pending.push_back(&q.pending);
    auto st = append_group(*db, pending);
    if (!st) {
      common::logger("velmoran_core")->error("audit append failed: {}", st.error().message);
      db.reset();  // a fresh connection for the next group
    }
    return st;
  }

  static int note_checkpoint_due(void* impl, sqlite3*, const char*, int frames) {
    auto* self = static_cast<Impl*>(impl);
    if (frames >= self->checkpoint_frames) self->checkpoint_due = true;
    return SQLITE_OK;
  }

  void checkpoint() {
    checkpoint_due = false;
    if (!db) return;
    // PASSIVE never waits on readers; what a reader still needs is copied next time.
    if (sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr) != SQLITE_OK) {
      common::logger("velmoran_core")
          ->warn("audit WAL checkpoint failed: {}", sqlite3_errmsg(db->handle()));
    }
  }

  // Makes every committed group durable, then reports them. One caller at a time.
  void flush(std::vector<Group>& batch, const std::string& wal) {
    if (!file || wal != file_path) {
      file.emplace(wal);
      file_path = wal;
    }
    // A WAL that is gone was removed by SQLite on closing its last connection, which it
    // does only after checkpointing everything into the synced main file.
    common::Status st;
    if (auto flushed = file->flush(); !flushed) {
      st = common::Error{"flushing the audit log: " + flushed.error().message};
      common::logger("velmoran_core")->error("{}", st.error().message);
    }
    for (auto& group : batch) report(group, st);
  }

  // Takes every committed group for one flush, or nothing while another flush runs.
  bool take_batch(std::vector<Group>& batch, std::string& wal) {
    if (flushing || committed.empty()) return false;
    flushing = true;
    batch.swap(committed);
    wal = wal_path;
    return true;
  }

  void run_writer() {
    for (;;) {
      Group group;
      {
        std::unique_lock lock(mu);
        queued_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) break;
        while (!queue.empty() && group.size() < kMaxGroup) {
          group.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      auto st = commit(group);
      if (!st || !flush_wal) {
        report(group, st);
      } else {
        // With nothing queued behind it, the group is flushed right here instead of paying
        // for a hand-over; otherwise the flusher overlaps it with the next group's inserts.
        bool idle = false;
        {
          std::lock_guard lock(mu);
          idle = queue.empty();
        }
        std::vector<Group> batch;
        std::string wal;
        std::unique_lock lock(flush_mu);
        committed.push_back(std::move(group));
        if (idle && take_batch(batch, wal)) {
          lock.unlock();
          flush(batch, wal);
          lock.lock();
          flushing = false;
        }
        if (!committed.empty()) committed_cv.notify_one();
      }
      if (checkpoint_due) checkpoint();
    }
    db.reset();
    std::lock_guard lock(flush_mu);
    writer_done = true;
    committed_cv.notify_one();
  }

  void run_flusher() {
    for (;;) {
      std::vector<Group> batch;
      std::string wal;
      {
        std::unique_lock lock(flush_mu);
        committed_cv.wait(lock, [&] {
          return take_batch(batch, wal) || (writer_done && committed.empty() && !flushing);
        });
        if (batch.empty()) break;
      }
      flush(batch, wal);
      std::lock_guard lock(flush_mu);
      flushing = false;
    }
  }
};

AuditWriter::AuditWriter(std::filesystem::path db_path)
    : AuditWriter(std::move(db_path), kDefaultCheckpointFrames) {}

AuditWriter::AuditWriter(std::filesystem::path db_path, int checkpoint_frames)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(db_path);
  impl_->checkpoint_frames = checkpoint_frames;
  impl_->writer = std::thread([impl = impl_.get()] { impl->run_writer(); });
  impl_->flusher = std::thread([impl = impl_.get()] { impl->run_flusher(); });
}

AuditWriter::~AuditWriter() {
  stop();
}

void AuditWriter::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->queued_cv.notify_one();
  if (impl_->writer.joinable()) impl_->writer.join();
  if (impl_->flusher.joinable()) impl_->flusher.join();
}

void AuditWriter::submit(AuditRecord record, Done done) {
  // Redaction and serialisation happen here, in parallel; the writer only chains and inserts.
  Queued q{prepare_audit_entry(record), std::move(done)};
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->queue.push_back(std::move(q));
      impl_->queued_cv.notify_one();
      return;
    }
  }
  q.done(common::Error{"the audit log is closed"});
}

common::Result<AuditEntry> AuditWriter::append(AuditRecord record) {
  std::promise<common::Result<AuditEntry>> promise;
  auto result = promise.get_future();
  submit(std::move(record),
         [&promise](common::Result<AuditEntry> entry) { promise.set_value(std::move(entry)); });
  return result.get();
}

}  // namespace velmoran::core
