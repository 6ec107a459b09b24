/*
 * Fans each published frame out to per-stream queues; each stream thread waits on its own
 * condition variable, swaps its queue out and writes it with no lock held. The hub mutex is always
 * taken before a subscriber's mutex.
 */
#include "webview/browser/event_hub.h"

#include <chrono>

namespace shell::browser {

namespace {
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kMaxQueuedFrames = 10000;
}  // namespace

void EventHub::publish(const std::string& frame) {
  std::lock_guard lock(mutex_);
  for (auto& sub : subscribers_) {
    {
      std::lock_guard sl(sub->mutex);
      // At 10000 unread frames the stream is marked closed, which ends it at its next wake instead
      // of growing further.
      if (sub->frames.size() >= kMaxQueuedFrames) {
        sub->closed = true;
      } else {
        sub->frames.push_back(frame);
      }
    }
    sub->cv.notify_one();
  }
}

void EventHub::stream(std::string_view head, const std::function<bool(std::string_view)>& write) {
  auto sub = std::make_shared<Subscriber>();
  {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(sub);
  }
  bool ok = write(head);
  while (ok) {
    std::deque<std::string> frames;
    {
      std::unique_lock lock(sub->mutex);
      bool woke =
          sub->cv.wait_for(lock, kKeepAlive, [&] { return sub->closed || !sub->frames.empty(); });
      // On close, frames still queued are not written.
      if (sub->closed) break;
      if (woke) {
        frames.swap(sub->frames);
      } else {
        // A timeout with nothing queued sends a server-sent-events comment line, which readers
        // ignore.
        frames.push_back(": keep-alive\n\n");
      }
    }
    for (const auto& f : frames) {
      ok = write(f);
      if (!ok) break;
    }
  }
  std::lock_guard lock(mutex_);
  subscribers_.remove(sub);
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& sub : subscribers_) {
    std::lock_guard sl(sub->mutex);
    sub->closed = true;
    sub->cv.notify_all();
  }
}

}  // namespace shell::browser
