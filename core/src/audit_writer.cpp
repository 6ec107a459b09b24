#include "velmoran/core/audit_writer.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit_internal.h"
#include "common/log.h"
#include "sqlite_stmt.h"
#include "wal_vfs.h"

namespace velmoran::core {

namespace {
// Bounds one transaction; later records wait for the next group.
constexpr std::size_t kMaxGroup = 512;
// Past this many times the threshold the writer checkpoints itself rather than let the WAL grow.
constexpr int kInlineCheckpointFactor = 8;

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

// Groups committed into the WAL and waiting for one flush of it.
struct Committed {
  std::vector<Group> groups;
  std::shared_ptr<const WalHandle> wal;
};

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = common::logger("velmoran_core");
  return logger;
}

}  // namespace

// Three threads. The writer inserts and commits groups without syncing; the flusher fdatasyncs
// the WAL and only then reports them; the checkpointer copies the WAL into the main file on a
// connection of its own once it has grown past the threshold. After each such checkpoint the
// writer copies the few frames committed meanwhile itself, between two groups, so that the WAL
// starts over from its beginning at the next commit instead of growing under steady load.
struct AuditWriter::Impl {
  std::filesystem::path path;
  int checkpoint_frames = kDefaultCheckpointFrames;
  std::optional<StoreFileId> store_id;  // the file this writer may write to

  std::mutex mu;
  std::condition_variable queued_cv;
  std::deque<Queued> queue;             // under mu
  std::vector<Committed> rescue;        // under mu: flushed into a WAL that lost its name
  bool stopping = false;                // under mu
  std::optional<common::Error> broken;  // under mu: durability lost; refuse until restart

  std::mutex flush_mu;
  std::condition_variable committed_cv;
  Committed committed;       // under flush_mu: in the WAL, not yet flushed
  bool writer_done = false;  // under flush_mu
  bool flushing = false;     // under flush_mu: one flush at a time

  std::mutex ckpt_mu;
  std::condition_variable ckpt_cv;
  bool ckpt_wanted = false;   // under ckpt_mu
  bool ckpt_running = false;  // under ckpt_mu
  bool catch_up_due = false;  // under ckpt_mu: a background checkpoint ended

  // Writer thread only.
  std::optional<PolicyDb> db;
  bool flush_wal = false;  // false: the connection syncs each commit itself
  int wal_frames = 0;

  std::thread writer;
  std::thread flusher;
  std::thread checkpointer;

  common::Status check_store() const {
    if (store_id && store_file_id(path) != store_id) return store_replaced_error(path);
    return {};
  }

  common::Status open() {
    auto opened = open_connection(path, store_id ? OpenMode::Existing : OpenMode::CreateAndMigrate,
                                  coalescing_vfs_name());
    if (!opened) return opened.error();
    if (!store_id) store_id = store_file_id(path);
    if (auto st = check_store(); !st) return st;
    db.emplace(std::move(*opened));
    sqlite3_wal_hook(db->handle(), &Impl::note_wal_size, this);
    // Durability moves to the flusher's fdatasync; without a WAL to flush, keep FULL.
    flush_wal = false;
    if (auto mode = prepare(*db, "PRAGMA journal_mode"); mode && mode->step().value_or(false)) {
      flush_wal = mode->view(0).value_or("") == "wal";
    }
    if (flush_wal) flush_wal = exec_batch(*db, "PRAGMA synchronous=NORMAL").ok();
    return {};
  }

  common::Status commit(Group& group) {
    if (auto st = check_store(); !st) {
      db.reset();
      return st;
    }
    if (!db) {
      if (auto st = open(); !st) return st;
    }
    std::vector<PendingAudit*> pending;
    pending.reserve(group.size());
    for (auto& q : group) pending.push_back(&q.pending);
    auto st = append_group(*db, pending);
    if (!st) {
      log()->error("audit append failed: {}", st.error().message);
      db.reset();  // a fresh connection for the next group
    }
    return st;
  }

  static int note_wal_size(void* impl, sqlite3*, const char*, int frames) {
    static_cast<Impl*>(impl)->wal_frames = frames;
    return SQLITE_OK;
  }

  // Between groups: start a background checkpoint, catch up after one, or, when the WAL has
  // grown far past the threshold anyway, checkpoint right here.
  void schedule_checkpoint() {
    if (!db) return;
    bool catch_up = false;
    {
      std::lock_guard lock(ckpt_mu);
      catch_up = std::exchange(catch_up_due, false);
      if (!catch_up && !ckpt_running && wal_frames >= checkpoint_frames) {
        ckpt_wanted = true;
        ckpt_cv.notify_one();
      }
    }
    if (catch_up || wal_frames >= checkpoint_frames * kInlineCheckpointFactor) {
      // PASSIVE never waits on readers; what a reader still needs is copied next time.
      if (sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr) != SQLITE_OK) {
        log()->warn("audit WAL checkpoint failed: {}", sqlite3_errmsg(db->handle()));
      }
    }
  }

  void run_checkpointer() {
    std::optional<PolicyDb> conn;
    for (;;) {
      {
        std::unique_lock lock(ckpt_mu);
        ckpt_cv.wait(lock, [&] { return ckpt_wanted || writer_stopped(); });
        if (!ckpt_wanted) break;
        ckpt_wanted = false;
        ckpt_running = true;
      }
      // Never a checkpoint into a file that replaced the store.
      if (!check_store()) {
        conn.reset();
      } else if (!conn) {
        if (auto opened = open_database(path, OpenMode::Existing)) conn.emplace(std::move(*opened));
      }
      if (conn && sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                            nullptr, nullptr) != SQLITE_OK) {
        log()->warn("audit WAL checkpoint failed: {}", sqlite3_errmsg(conn->handle()));
        conn.reset();
      }
      std::lock_guard lock(ckpt_mu);
      ckpt_running = false;
      catch_up_due = true;
    }
  }

  bool checkpointer_stop = false;  // under ckpt_mu
  bool writer_stopped() const { return checkpointer_stop; }

  // Groups committed into a WAL that could not be flushed, or no longer carries its name, are
  // already in the chain every reader sees: they are answered as stored, never as failed. A
  // full checkpoint that leaves the WAL alone (it may be what failed), then a flush of the main
  // file, makes them durable there.
  void rescue_groups(std::vector<Committed>& batches) {
    if (auto st = move_into_main_file(); !st) {
      log()->error("answered decisions may be lost in a crash: {}", st.error().message);
    }
    for (auto& batch : batches) {
      for (auto& group : batch.groups) report(group, {});
    }
  }

  common::Status move_into_main_file() {
    if (!db) return common::Error{"the audit log could not be made durable: no connection"};
    (void)exec_batch(*db, "PRAGMA synchronous=OFF");
    int log_frames = -1;
    int copied = -2;
    const int rc = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_FULL,
                                             &log_frames, &copied);
    std::string failure = rc != SQLITE_OK ? sqlite3_errmsg(db->handle()) : "";
    (void)exec_batch(*db, "PRAGMA synchronous=NORMAL");
    if (rc == SQLITE_OK && copied != log_frames) failure = "readers kept part of the WAL";
    sqlite3_file* main = nullptr;
    if (failure.empty() &&
        (sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &main) !=
             SQLITE_OK ||
         main == nullptr || main->pMethods->xSync(main, SQLITE_SYNC_NORMAL) != SQLITE_OK)) {
      failure = "flushing the main file failed";
    }
    if (!failure.empty()) {
      return common::Error{"the audit log could not be made durable: " + failure};
    }
    return {};
  }

  // Makes every committed group durable, then reports them. One caller at a time.
  void flush(Committed& batch) {
    common::Status st;
    bool named = true;
    if (batch.wal) {
      st = batch.wal->sync();
      named = st && batch.wal->still_named();
    } else {
      st = common::Error{"the WAL of " + path.string() + " is not open"};
    }
    if (st && named) {
      for (auto& group : batch.groups) report(group, st);
      return;
    }
    // Committed but not durable where the store will look for it: the writer moves it into the
    // main file, answers it as stored, and refuses every later record.
    common::Error cause =
        st ? common::Error{"the WAL " + batch.wal->name() + " was deleted or replaced"}
           : st.error();
    log()->error("flushing the audit log: {}", cause.message);
    std::lock_guard lock(mu);
    if (!broken) {
      broken =
          common::Error{cause.message + "; decisions are refused until the service is restarted"};
    }
    rescue.push_back(std::move(batch));
    queued_cv.notify_one();
  }

  // Takes every committed group for one flush, or nothing while another flush runs.
  bool take_batch(Committed& batch) {
    if (flushing || committed.groups.empty()) return false;
    flushing = true;
    batch = std::exchange(committed, Committed{});
    return true;
  }

  void run_writer() {
    for (;;) {
      Group group;
      std::vector<Committed> rescued;
      std::optional<common::Error> refuse;
      {
        std::unique_lock lock(mu);
        queued_cv.wait(lock, [&] { return stopping || !queue.empty() || !rescue.empty(); });
        rescued.swap(rescue);
        if (queue.empty() && rescued.empty()) break;
        while (!queue.empty() && group.size() < kMaxGroup) {
          group.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        refuse = broken;
      }
      if (!rescued.empty()) rescue_groups(rescued);
      if (group.empty()) continue;
      if (refuse) {
        report(group, *refuse);
        continue;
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
        Committed batch;
        std::unique_lock lock(flush_mu);
        committed.groups.push_back(std::move(group));
        committed.wal = wal_handle(db->handle());
        if (idle && take_batch(batch)) {
          lock.unlock();
          flush(batch);
          lock.lock();
          flushing = false;
        }
        if (!committed.groups.empty()) committed_cv.notify_one();
      }
      schedule_checkpoint();
    }
    {
      std::lock_guard lock(ckpt_mu);
      checkpointer_stop = true;
      ckpt_cv.notify_one();
    }
    if (checkpointer.joinable()) checkpointer.join();
    {
      std::unique_lock lock(flush_mu);
      writer_done = true;
      committed_cv.notify_one();
    }
    if (flusher.joinable()) flusher.join();
    // A flush that lost the WAL's name hands its groups back; answer them before closing.
    std::vector<Committed> rescued;
    {
      std::lock_guard lock(mu);
      rescued.swap(rescue);
    }
    if (!rescued.empty()) rescue_groups(rescued);
    db.reset();
  }

  void run_flusher() {
    for (;;) {
      Committed batch;
      {
        std::unique_lock lock(flush_mu);
        committed_cv.wait(lock, [&] {
          return take_batch(batch) || (writer_done && committed.groups.empty() && !flushing);
        });
        if (batch.groups.empty()) break;
      }
      flush(batch);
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
  impl_->store_id = store_file_id(impl_->path);
  impl_->checkpointer = std::thread([impl = impl_.get()] { impl->run_checkpointer(); });
  impl_->flusher = std::thread([impl = impl_.get()] { impl->run_flusher(); });
  impl_->writer = std::thread([impl = impl_.get()] { impl->run_writer(); });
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

}  // namespace velmoran::core
