#include "velmoran/core/audit_writer.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sqlite3.h>

#include "audit_internal.h"
#include "common/log.h"

namespace velmoran::core {

namespace {
// Bounds one transaction; later callers wait for the next group.
constexpr std::size_t kMaxGroup = 512;
}  // namespace

// SQLite would checkpoint inside the COMMIT of the group that crossed the threshold, making
// that whole group wait for it. The hook only notes that one is due; the leader runs it after
// releasing its group and before handing over, so no commit runs beside it and the WAL can be
// restarted from its beginning by the next group.
struct AuditWriter::Impl {
  // Shared with the leader, which wakes its group after releasing the mutex: a woken caller
  // then finds the mutex free instead of queueing behind the leader, and its Waiter outlives
  // the wake-up even once the caller has returned.
  struct Waiter {
    PendingAudit pending;
    std::optional<common::Error> error;
    bool done = false;
    std::condition_variable cv;
  };

  std::filesystem::path path;
  int checkpoint_frames = kDefaultCheckpointFrames;
  std::mutex mu;
  std::deque<std::shared_ptr<Waiter>> queue;
  bool checkpointing = false;   // under mu: no new leader while set
  bool checkpoint_due = false;  // set by the commit hook, read by the leader
  std::optional<PolicyDb> db;   // touched only by the current leader

  common::Status commit(const std::vector<PendingAudit*>& group) {
    if (!db) {
      auto opened = open_database(path);
      if (!opened) return opened.error();
      db.emplace(std::move(*opened));
      sqlite3_wal_hook(db->handle(), &Impl::note_checkpoint_due, this);
    }
    auto st = append_group(*db, group);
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
};

AuditWriter::AuditWriter(std::filesystem::path db_path)
    : AuditWriter(std::move(db_path), kDefaultCheckpointFrames) {}

AuditWriter::AuditWriter(std::filesystem::path db_path, int checkpoint_frames)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(db_path);
  impl_->checkpoint_frames = checkpoint_frames;
}

AuditWriter::~AuditWriter() = default;

common::Result<AuditEntry> AuditWriter::append(AuditRecord record) {
  auto self = std::make_shared<Impl::Waiter>();
  // Redaction and serialisation happen here, in parallel; the leader only chains and inserts.
  self->pending = prepare_audit_entry(record);
  std::unique_lock lock(impl_->mu);
  impl_->queue.push_back(self);
  self->cv.wait(
      lock, [&] { return self->done || (impl_->queue.front() == self && !impl_->checkpointing); });
  if (self->done) {
    if (self->error) return *self->error;
    return std::move(self->pending.entry);
  }

  // Leader: take every waiting entry, in queue order, as one group.
  std::vector<std::shared_ptr<Impl::Waiter>> group;
  std::vector<PendingAudit*> pending;
  for (const auto& w : impl_->queue) {
    if (group.size() == kMaxGroup) break;
    group.push_back(w);
    pending.push_back(&w->pending);
  }
  lock.unlock();

  auto st = impl_->commit(pending);

  lock.lock();
  for (const auto& w : group) {
    if (!st) w->error = st.error();
    w->done = true;
    impl_->queue.pop_front();
  }
  const bool checkpoint = impl_->checkpoint_due;
  impl_->checkpointing = checkpoint;
  // The next leader may start at once unless a checkpoint has to run first.
  if (!checkpoint && !impl_->queue.empty()) impl_->queue.front()->cv.notify_one();
  lock.unlock();
  for (const auto& w : group) {
    if (w != self) w->cv.notify_one();
  }
  if (checkpoint) {
    impl_->checkpoint();
    lock.lock();
    impl_->checkpointing = false;
    if (!impl_->queue.empty()) impl_->queue.front()->cv.notify_one();
    lock.unlock();
  }
  if (self->error) return *self->error;
  return std::move(self->pending.entry);
}

}  // namespace velmoran::core
