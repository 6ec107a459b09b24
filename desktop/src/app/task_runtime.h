#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace app {

// The task runtime that asynchronous commands and background tasks run on. Task bodies may
// block (child processes, HTTP, sleeps), so the pool grows a thread whenever every worker is
// busy, up to `max_threads`; beyond that tasks wait in the queue.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t min_threads = 4, std::size_t max_threads = 128);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues `task`; nobody waits for it. An exception escaping `task` is reported as a panic
  // and ends that task only.
  void spawn(std::function<void()> task);

 private:
  void start_worker();
  void worker();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace app
