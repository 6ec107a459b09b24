/*
 * Fans events out to subscribers through a bounded ring of JSON texts numbered by absolute
 * sequence, where base_ is the number of the ring's front and each subscription keeps its own
 * next_ cursor. publish_text appends under the mutex and then notifies every registered waker
 * after the lock is released. Subscribers pull with try_receive, and close wakes them all so they
 * can drain the ring.
 */
#include "velmoran/service/event_broadcast.h"

#include <vector>

namespace velmoran::service {

EventBroadcast::Subscription::~Subscription() {
  std::lock_guard lock(owner_->mutex_);
  owner_->wakers_.erase(id_);
}

EventBroadcast::Subscription::Item EventBroadcast::Subscription::try_receive() {
  std::lock_guard lock(owner_->mutex_);
  Item item;
  // Events before base_ have left the ring, so the cursor jumps to the oldest one kept: next_ 3
  // with base_ 10 reports lost 7 and moves next_ to 10.
  if (next_ < owner_->base_) {
    item.status = Status::Lagged;
    item.lost = owner_->base_ - next_;
    next_ = owner_->base_;
    return item;
  }
  std::uint64_t end = owner_->base_ + owner_->ring_.size();
  if (next_ < end) {
    item.status = Status::Event;
    // next_ - base_ is the index into the ring, valid because base_ <= next_ < end here.
    item.data = owner_->ring_[next_ - owner_->base_];
    ++next_;
    return item;
  }
  // Closed is reported only once every buffered event has been read.
  item.status = owner_->closed_ ? Status::Closed : Status::Empty;
  return item;
}

void EventBroadcast::publish(const ServiceEvent& event) {
  // Without subscribers the event is lost anyway, so it is not worth its text; a subscriber
  // arriving meanwhile sees only later events either way.
  if (subscriber_count() == 0) return;
  publish_text(event_to_json(event));
}

void EventBroadcast::publish_text(std::string json) {
  std::vector<std::shared_ptr<Waker>> to_wake;
  {
    std::lock_guard lock(mutex_);
    // Without subscribers the event is lost, as nobody could ever receive it.
    if (closed_ || wakers_.empty()) return;
    ring_.push_back(std::move(json));
    // Each drop advances base_, so cursors stay absolute and can detect the loss.
    if (ring_.size() > kCapacity) {
      ring_.pop_front();
      ++base_;
    }
    to_wake.reserve(wakers_.size());
    for (auto& [id, waker] : wakers_) to_wake.push_back(waker);
  }
  for (auto& waker : to_wake) waker->notify();
}

std::unique_ptr<EventBroadcast::Subscription> EventBroadcast::subscribe(
    std::shared_ptr<Waker> waker) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_subscriber_++;
  wakers_.emplace(id, std::move(waker));
  return std::unique_ptr<Subscription>(
      new Subscription(shared_from_this(), id, base_ + ring_.size()));
}

void EventBroadcast::close() {
  std::vector<std::shared_ptr<Waker>> to_wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, waker] : wakers_) to_wake.push_back(waker);
  }
  for (auto& waker : to_wake) waker->notify();
}

std::size_t EventBroadcast::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return wakers_.size();
}

}  // namespace velmoran::service
