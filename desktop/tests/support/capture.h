/*
 * Collects replies sent through responders into one state shared by the Capture, its copies and
 * every responder it hands out, so a reply given on another thread wakes a test blocked in wait.
 * Replies are kept in arrival order and none is ever removed, so wait and peek both report the
 * first one and only count shows later ones.
 */
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "webview/invocation.h"

namespace testing_support {

// A responder whose reply the test can wait for.
class Capture {
 public:
  Capture() : state_(std::make_shared<State>()) {}

  shell::Responder responder() const {
    // The lambda holds its own shared_ptr to the state, so a responder called after the Capture is
    // gone still has somewhere to write.
    return shell::Responder([s = state_](bool ok, const common::Json& v) {
      {
        std::lock_guard lock(s->mutex);
        s->replies.emplace_back(ok, v);
      }
      // Notifying after the lock is released lets the woken waiter take the mutex at once.
      s->cv.notify_all();
    });
  }

  shell::Invocation call(std::string cmd, shell::Payload payload,
                         std::string window = "main") const {
    return shell::Invocation{std::move(cmd), std::move(payload), std::move(window), responder()};
  }

  // Blocks until a reply came.
  std::pair<bool, common::Json> wait() const {
    std::unique_lock lock(state_->mutex);
    // Returns the first reply, not the latest; with no reply at all this never returns.
    state_->cv.wait(lock, [&] { return !state_->replies.empty(); });
    return state_->replies.front();
  }

  std::optional<std::pair<bool, common::Json>> peek() const {
    std::lock_guard lock(state_->mutex);
    if (state_->replies.empty()) return std::nullopt;
    return state_->replies.front();
  }

  std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->replies.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<bool, common::Json>> replies;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
