#include "velmoran/core/audit_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "audit_internal.h"
#include "common/log.h"

namespace velmoran::core {

namespace {
// Bounds one transaction; later callers wait for the next group.
constexpr std::size_t kMaxGroup = 512;
}  // namespace

// Checkpoints the WAL from its own thread and connection, so the copy into the main file
// never runs inside an append (it would hold up every waiting caller).
class Checkpointer {
 public:
  Checkpointer(std::filesystem::path path, int frames) : path_(std::move(path)), frames_(frames) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Replaces SQLite's own auto-checkpoint on the writer's connection.
  void attach(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

 private:
  static int on_commit(void* self, sqlite3*, const char*, int frames) {
    auto* c = static_cast<Checkpointer*>(self);
    if (frames >= c->frames_) c->request();
    return SQLITE_OK;
  }

  void request() {
    {
      std::lock_guard lock(mu_);
      requested_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

  void run() {
    std::optional<PolicyDb> db;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return requested_ || stopping_; });
      if (!requested_) return;
      requested_ = false;
      lock.unlock();
      if (!db) {
        if (auto opened = open_database(path_)) db.emplace(std::move(*opened));
      }
      // PASSIVE: copies what it can without waiting on readers or the writer.
      if (db && sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                          nullptr) != SQLITE_OK) {
        common::logger("velmoran_core")
            ->warn("audit WAL checkpoint failed: {}", sqlite3_errmsg(db->handle()));
        db.reset();
      }
      lock.lock();
    }
  }

  std::filesystem::path path_;
  const int frames_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

struct AuditWriter::Impl {
  struct Waiter {
    PendingAudit pending;
    std::optional<common::Error> error;
    bool done = false;
    std::condition_variable cv;
  };

  std::filesystem::path path;
  std::mutex mu;
  std::deque<Waiter*> queue;
  // Declared before `db`, so it outlives the connection whose commit hook points at it.
  std::unique_ptr<Checkpointer> checkpointer;
  std::optional<PolicyDb> db;  // touched only by the current leader

  common::Status commit(const std::vector<PendingAudit*>& group) {
    if (!db) {
      auto opened = open_database(path);
      if (!opened) return opened.error();
      db.emplace(std::move(*opened));
      checkpointer->attach(db->handle());
    }
    auto st = append_group(*db, group);
    if (!st) {
      common::logger("velmoran_core")->error("audit append failed: {}", st.error().message);
      db.reset();  // a fresh connection for the next group
    }
    return st;
  }
};

AuditWriter::AuditWriter(std::filesystem::path db_path)
    : AuditWriter(std::move(db_path), kDefaultCheckpointFrames) {}

AuditWriter::AuditWriter(std::filesystem::path db_path, int checkpoint_frames)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(db_path);
  impl_->checkpointer = std::make_unique<Checkpointer>(impl_->path, checkpoint_frames);
}

AuditWriter::~AuditWriter() = default;

common::Result<AuditEntry> AuditWriter::append(AuditRecord record) {
  Impl::Waiter self;
  // Redaction and serialisation happen here, in parallel; the leader only chains and inserts.
  self.pending = prepare_audit_entry(record);
  std::unique_lock lock(impl_->mu);
  impl_->queue.push_back(&self);
  self.cv.wait(lock, [&] { return self.done || impl_->queue.front() == &self; });
  if (self.done) {
    if (self.error) return *self.error;
    return std::move(self.pending.entry);
  }

  // Leader: take every waiting entry, in queue order, as one group.
  std::vector<Impl::Waiter*> group;
  std::vector<PendingAudit*> pending;
  for (Impl::Waiter* w : impl_->queue) {
    if (group.size() == kMaxGroup) break;
    group.push_back(w);
    pending.push_back(&w->pending);
  }
  lock.unlock();

  auto st = impl_->commit(pending);

  lock.lock();
  for (Impl::Waiter* w : group) {
    if (!st) w->error = st.error();
    w->done = true;
    impl_->queue.pop_front();
    if (w != &self) w->cv.notify_one();
  }
  if (!impl_->queue.empty()) impl_->queue.front()->cv.notify_one();
  lock.unlock();
  if (self.error) return *self.error;
  return std::move(self.pending.entry);
}

}  // namespace velmoran::core
