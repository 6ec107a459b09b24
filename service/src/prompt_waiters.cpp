/*
 * Lets callers wait for a prompt's answer. Each waiter gets a Slot that holds at most one answer
 * and is filed under its prompt id. resolve hands every slot for that id the decision and scope
 * and removes them from the map, and close_all hands each waiting slot an empty answer. After
 * close_all, a new registration gets an empty answer at once instead of being filed.
 */
#include "velmoran/service/prompt_waiters.h"

#include <algorithm>

namespace velmoran::service {

std::optional<PromptWaiters::Answer> PromptWaiters::Slot::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

bool PromptWaiters::Slot::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void PromptWaiters::Slot::deliver(std::optional<Answer> answer) {
  {
    std::lock_guard lock(mutex_);
    // Only the first delivery counts; later calls leave the stored answer and the done flag as
    // they are.
    if (done_) return;
    answer_ = std::move(answer);
    done_ = true;
  }
  // The waker is notified after the slot lock is released, so whatever it wakes can call answer()
  // without contending for that lock.
  if (waker_) waker_->notify();
}

std::shared_ptr<PromptWaiters::Slot> PromptWaiters::register_waiter(const std::string& prompt_id,
                                                                    std::shared_ptr<Waker> waker) {
  auto slot = std::make_shared<Slot>(std::move(waker));
  std::lock_guard lock(mutex_);
  if (closed_) {
    slot->deliver(std::nullopt);
    return slot;
  }
  waiters_[prompt_id].push_back(slot);
  return slot;
}

void PromptWaiters::unregister(const std::string& prompt_id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(prompt_id);
  if (it == waiters_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), slot), list.end());
  if (list.empty()) waiters_.erase(it);
}

void PromptWaiters::resolve(const std::string& prompt_id, const std::string& decision,
                            const std::string& scope) {
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(prompt_id);
  if (it == waiters_.end()) return;
  // Moving the list out and erasing its entry before delivery means a later unregister for these
  // slots finds nothing to remove.
  auto list = std::move(it->second);
  waiters_.erase(it);
  for (auto& slot : list) slot->deliver(Answer{decision, scope});
}

void PromptWaiters::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, list] : waiters_) {
    for (auto& slot : list) slot->deliver(std::nullopt);
  }
  waiters_.clear();
}

std::size_t PromptWaiters::prompt_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace velmoran::service
