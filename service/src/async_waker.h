// A Waker bound to one connection's loop: notify() from any thread wakes wait_until().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmoran/service/waker.h"

namespace velmoran::service {

class AsyncWaker final : public Waker, public std::enable_shared_from_this<AsyncWaker> {
 public:
  // `executor` must be the executor of the coroutine that waits.
  explicit AsyncWaker(boost::asio::any_io_executor executor)
      : executor_(executor), timer_(executor) {}

  void notify() override {
    notified_.store(true);
    boost::asio::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // True when woken (callers re-check their state), false when the deadline passed.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (notified_.exchange(false)) co_return true;
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (notified_.exchange(false)) co_return true;
    co_return ec == boost::asio::error::operation_aborted;
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> notified_{false};
};

}  // namespace velmoran::service
