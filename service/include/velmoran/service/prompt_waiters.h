// Requests waiting for the user's answer to a prompt. A decision (or the prompt's expiry)
// reaches every waiter still registered; a waiter that gives up removes its own slot, so the
// map holds only waits in progress.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/service/waker.h"

namespace velmoran::service {

class PromptWaiters {
 public:
  struct Answer {
    std::string decision;
    std::string scope;
  };

  class Slot {
   public:
    explicit Slot(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}
    // The answer once sent; nothing while pending or after the sender was dropped.
    std::optional<Answer> answer() const;
    // True once the slot was answered or dropped without an answer.
    bool done() const;

   private:
    friend class PromptWaiters;
    void deliver(std::optional<Answer> answer);
    mutable std::mutex mutex_;
    std::optional<Answer> answer_;
    bool done_ = false;
    std::shared_ptr<Waker> waker_;
  };

  std::shared_ptr<Slot> register_waiter(const std::string& prompt_id, std::shared_ptr<Waker> waker);
  void unregister(const std::string& prompt_id, const std::shared_ptr<Slot>& slot);
  // Sends the pair to every waiter of the prompt, in registration order, and forgets the list.
  void resolve(const std::string& prompt_id, const std::string& decision, const std::string& scope);
  // Shutdown: every waiter ends without an answer; later registrations end at once.
  void close_all();
  std::size_t prompt_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Slot>>> waiters_;
  bool closed_ = false;
};

}  // namespace velmoran::service
