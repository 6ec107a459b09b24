/*
 * Shares one reply slot among Responder copies through a shared State; the mutex makes checking
 * `replied` and taking the sink one step, so exactly one resolve or reject wins.
 */
#include "webview/invocation.h"

#include <mutex>

namespace shell {

struct Responder::State {
  std::mutex mutex;
  bool replied = false;
  Sink sink;
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

bool Responder::resolve(const common::Json& value) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->replied) return false;
    state_->replied = true;
    // The sink is moved out under the lock and called after it, so a sink that touches this
    // responder does not deadlock.
    sink = std::move(state_->sink);
  }
  if (sink) sink(true, value);
  return true;
}

bool Responder::reject(const std::string& message) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->replied) return false;
    state_->replied = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(false, common::Json(message));
  return true;
}

bool Responder::replied() const {
  std::lock_guard lock(state_->mutex);
  return state_->replied;
}

}  // namespace shell
