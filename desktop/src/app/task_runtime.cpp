/*
 * Implements a thread pool that grows with demand. spawn queues a task under the mutex and starts
 * one more worker when fewer threads are idle than tasks are queued, up to the cap. Each worker
 * counts itself idle while it waits, runs one task with the lock released, and turns an escaping
 * exception into a panic record. The destructor sets stopping_, drops the queued tasks and joins
 * every thread.
 */
#include "app/task_runtime.h"

#include "app/panic.h"

namespace app {

TaskRuntime::TaskRuntime(std::size_t min_threads, std::size_t max_threads)
    : max_threads_(max_threads < 1 ? 1 : max_threads) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads && i < max_threads_; ++i) start_worker();
}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Tasks still queued at exit are abandoned.
    queue_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskRuntime::start_worker() {
  threads_.emplace_back([this] { worker(); });
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Example: with 4 workers all busy, idle_ is 0 and the queue holds 1, so a fifth thread
    // starts; once 128 threads exist, new tasks only wait in the queue.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) start_worker();
  }
  ready_.notify_one();
}

void TaskRuntime::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failing task ends alone: its record is written and the process goes on.
      report_panic(current_exception_text(), {}, PanicEnd::Task);
    }
    // Destroys the task and its captures before the lock is taken again, so their destructors
    // never run under the mutex.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace app
