// What handlers need of the running server: the store thread pool and the stream settings.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <type_traits>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmoran/core/audit_writer.h"

namespace velmoran::service {

class Runtime {
 public:
  Runtime(boost::asio::thread_pool& store_pool, std::chrono::milliseconds keepalive)
      : store_pool_(store_pool), keepalive_(keepalive) {}

  std::chrono::milliseconds keepalive() const { return keepalive_; }

  // Held by a decision from its request to its audit entry. A decision alone in the service
  // may commit its entry on its own thread (AuditWriter::Caller::Alone).
  class Deciding {
   public:
    explicit Deciding(std::atomic<int>& count) : count_(count) {
      count_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Deciding() { count_.fetch_sub(1, std::memory_order_relaxed); }
    Deciding(const Deciding&) = delete;
    Deciding& operator=(const Deciding&) = delete;

   private:
    std::atomic<int>& count_;
  };
  Deciding start_decision() { return Deciding(deciding_); }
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

  // Queues the record (and the prompt stored with it) with the group-committing writer and
  // resumes the caller on its own executor once the entry is durable. A decision alone in the
  // service may find the writer idle and commit and flush here; otherwise no thread waits.
  boost::asio::awaitable<common::Result<core::AuditEntry>> append_audit(
      core::AuditWriter& writer, core::AuditRecord record,
      std::optional<core::NewPrompt> prompt = std::nullopt) {
    using R = common::Result<core::AuditEntry>;
    const auto caller = deciding_.load(std::memory_order_relaxed) <= 1
                            ? core::AuditWriter::Caller::Alone
                            : core::AuditWriter::Caller::Busy;
    auto initiation = [&writer, caller, record = std::move(record),
                       prompt = std::move(prompt)](auto handler) mutable {
      using Handler = decltype(handler);
      struct Waiting {
        Handler handler;
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
      };
      auto ex = boost::asio::get_associated_executor(handler);
      auto waiting =
          std::make_shared<Waiting>(Waiting{std::move(handler), boost::asio::make_work_guard(ex)});
      writer.submit(
          std::move(record), std::move(prompt),
          [waiting](R entry) {
            auto target = waiting->work.get_executor();
            boost::asio::post(target, [waiting, entry = std::move(entry)]() mutable {
              std::move(waiting->handler)(std::move(entry));
            });
          },
          caller);
    };
    R result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
  }

 private:
  boost::asio::thread_pool& store_pool_;
  std::chrono::milliseconds keepalive_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> deciding_{0};
};

}  // namespace velmoran::service
