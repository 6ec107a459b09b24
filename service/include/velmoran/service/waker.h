// Thread-safe wake-up of one asynchronous waiter (an event stream or a prompt wait).
#pragma once

namespace velmoran::service {

class Waker {
 public:
  virtual ~Waker() = default;
  // May be called from any thread, any number of times; never blocks.
  virtual void notify() = 0;
};

}  // namespace velmoran::service
