// A process-wide value that several threads read and replace: a copy out, a whole value in.
#pragma once

#include <mutex>
#include <utility>

namespace base {

template <typename T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace base
