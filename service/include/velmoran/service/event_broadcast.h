// Bounded broadcast of service events: every subscriber sees every event published after it
// subscribed, in order; a subscriber more than kCapacity events behind loses the oldest.
// Publishing never waits for subscribers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "velmoran/service/service_event.h"
#include "velmoran/service/waker.h"

namespace velmoran::service {

class EventBroadcast : public std::enable_shared_from_this<EventBroadcast> {
 public:
  static constexpr std::size_t kCapacity = 1024;

  class Subscription {
   public:
    enum class Status { Event, Lagged, Empty, Closed };
    struct Item {
      Status status = Status::Empty;
      std::string data;        // the event's JSON text (Event)
      std::uint64_t lost = 0;  // events skipped (Lagged)
    };

    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    Item try_receive();

   private:
    friend class EventBroadcast;
    Subscription(std::shared_ptr<EventBroadcast> owner, std::uint64_t id, std::uint64_t next)
        : owner_(std::move(owner)), id_(id), next_(next) {}
    std::shared_ptr<EventBroadcast> owner_;
    std::uint64_t id_;
    std::uint64_t next_;
  };

  static std::shared_ptr<EventBroadcast> create() {
    return std::shared_ptr<EventBroadcast>(new EventBroadcast());
  }

  void publish(const ServiceEvent& event);
  void publish_text(std::string json);
  // The waker is notified after every publish and on close.
  std::unique_ptr<Subscription> subscribe(std::shared_ptr<Waker> waker);
  // Ends every stream: receivers drain what is held, then see Closed.
  void close();
  std::size_t subscriber_count() const;

 private:
  EventBroadcast() = default;

  mutable std::mutex mutex_;
  std::deque<std::string> ring_;
  std::uint64_t base_ = 0;  // sequence number of ring_.front()
  bool closed_ = false;
  std::uint64_t next_subscriber_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Waker>> wakers_;
};

}  // namespace velmoran::service
