// What handlers need of the running server: the store thread pool and the stream settings.
#pragma once

#include <atomic>
#include <chrono>
#include <type_traits>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmoran::service {

class Runtime {
 public:
  Runtime(boost::asio::thread_pool& store_pool, std::chrono::milliseconds keepalive)
      : store_pool_(store_pool), keepalive_(keepalive) {}

  std::chrono::milliseconds keepalive() const { return keepalive_; }
  bool stopping() const { return stopping_.load(); }
  void set_stopping() { stopping_.store(true); }

  // Runs blocking store work on the store pool, so SQLite never holds an I/O thread, and
  // resumes the caller on its own executor with the result.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_store(F work) {
    using R = std::invoke_result_t<F>;
    auto& pool = store_pool_;
    // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
    auto initiation = [&pool, work = std::move(work)](auto handler) mutable {
      boost::asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
        R result = work();
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::dispatch(ex,
                              [result = std::move(result), handler = std::move(handler)]() mutable {
                                std::move(handler)(std::move(result));
                              });
      });
    };
    R result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
  }

 private:
  boost::asio::thread_pool& store_pool_;
  std::chrono::milliseconds keepalive_;
  std::atomic<bool> stopping_{false};
};

}  // namespace velmoran::service
