#include "velmoran/core/audit_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "audit_internal.h"
#include "common/log.h"

namespace velmoran::core {

namespace {
// Bounds one transaction; later callers wait for the next group.
constexpr std::size_t kMaxGroup = 512;
}  // namespace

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
  std::optional<PolicyDb> db;  // touched only by the current leader

  common::Status commit(const std::vector<PendingAudit*>& group) {
    if (!db) {
      auto opened = open_database(path);
      if (!opened) return opened.error();
      db.emplace(std::move(*opened));
    }
    auto st = append_group(*db, group);
    if (!st) {
      common::logger("velmoran_core")->error("audit append failed: {}", st.error().message);
      db.reset();  // a fresh connection for the next group
    }
    return st;
  }
};

AuditWriter::AuditWriter(std::filesystem::path db_path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(db_path);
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
