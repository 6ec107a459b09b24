/*
 * Creates single-threaded Asio loops, hands them to new connections in turn, and runs them all
 * until stop(). The first loop is the main one and runs on the calling thread.
 */
#include "io_contexts.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace velmoran::service {

IoContexts::IoContexts(std::size_t count) {
  // A count of zero still makes one loop, so main() and next() always have a loop to return.
  count = std::max<std::size_t>(1, count);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread per loop: Asio wakes no other thread for the work it queues.
    auto context = std::make_unique<boost::asio::io_context>(1);
    // The work guard keeps run() from returning while a loop has nothing queued, so each thread
    // waits until stop().
    auto keep = boost::asio::make_work_guard(*context);
    loops_.push_back(Loop{std::move(context), std::move(keep)});
  }
}

std::size_t IoContexts::usable_cpus() {
  std::size_t cpus = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  return std::max<std::size_t>(2, cpus);
}

boost::asio::io_context& IoContexts::next() {
  return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].context;
}

void IoContexts::run() {
  std::vector<std::thread> threads;
  threads.reserve(loops_.size() - 1);
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([context = loops_[i].context.get()] { context->run(); });
  }
  main().run();
  for (auto& t : threads) t.join();
}

void IoContexts::stop() {
  for (auto& loop : loops_) loop.context->stop();
}

}  // namespace velmoran::service
