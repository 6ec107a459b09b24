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
    const AuditRecord* record = nullptr;
    std::optional<common::Result<AuditEntry>> result;
    bool done = false;
    std::condition_variable cv;
  };

  std::filesystem::path path;
  std::mutex mu;
  std::deque<Waiter*> queue;
  std::optional<PolicyDb> db;  // touched only by the current leader

  common::Result<std::vector<AuditEntry>> commit(const std::vector<const AuditRecord*>& records) {
    if (!db) {
      auto opened = open_database(path);
      if (!opened) return opened.error();
      db.emplace(std::move(*opened));
    }
    auto entries = append_group(*db, records);
    if (!entries) {
      common::logger("velmoran_core")->error("audit append failed: {}", entries.error().message);
      db.reset();  // a fresh connection for the next group
    }
    return entries;
  }
};

AuditWriter::AuditWriter(std::filesystem::path db_path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(db_path);
}

AuditWriter::~AuditWriter() = default;

common::Result<AuditEntry> AuditWriter::append(AuditRecord record) {
  Impl::Waiter self;
  self.record = &record;
  std::unique_lock lock(impl_->mu);
  impl_->queue.push_back(&self);
  self.cv.wait(lock, [&] { return self.done || impl_->queue.front() == &self; });
  if (self.done) return std::move(*self.result);

  // Leader: take every waiting record, in queue order, as one group.
  std::vector<Impl::Waiter*> group;
  for (Impl::Waiter* w : impl_->queue) {
    if (group.size() == kMaxGroup) break;
    group.push_back(w);
  }
  std::vector<const AuditRecord*> records;
  records.reserve(group.size());
  for (Impl::Waiter* w : group) records.push_back(w->record);
  lock.unlock();

  auto entries = impl_->commit(records);

  lock.lock();
  for (std::size_t i = 0; i < group.size(); ++i) {
    Impl::Waiter* w = group[i];
    if (entries) {
      w->result.emplace(std::move((*entries)[i]));
    } else {
      w->result.emplace(entries.error());
    }
    w->done = true;
    impl_->queue.pop_front();
    if (w != &self) w->cv.notify_one();
  }
  if (!impl_->queue.empty()) impl_->queue.front()->cv.notify_one();
  return std::move(*self.result);
}

}  // namespace velmoran::core
