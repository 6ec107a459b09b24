// The I/O threads: one event loop each. A connection lives on one loop for its whole life, so
// its reads, handler and answer run on one thread and no other thread is woken to go on.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velmoran::service {

class IoContexts {
 public:
  explicit IoContexts(std::size_t count);
  // The CPUs this process may run on, at least two: more loops than that only take turns.
  static std::size_t usable_cpus();
  IoContexts(const IoContexts&) = delete;
  IoContexts& operator=(const IoContexts&) = delete;

  // The loop for listeners, timers and signals.
  boost::asio::io_context& main() { return *loops_.front().context; }
  // The loop for a new connection, in turn.
  boost::asio::io_context& next();
  // Runs every loop, this thread running the main one, until stop().
  void run();
  void stop();

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep;
  };
  std::vector<Loop> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace velmoran::service
