/*
 * Runs fn synchronously on a new thread whose stack is stack_bytes long, returning once it
 * finishes or with an error when the thread cannot be set up.
 */
#include "platform/large_stack.h"

#include <pthread.h>

#include <cstring>

namespace platform {

common::Status run_on_large_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return common::Error{std::strerror(rc)};
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    // Passing fn by address is sound because pthread_join below waits before fn leaves scope.
    rc = pthread_create(
        &thread, &attr,
        +[](void* arg) -> void* {
          (*static_cast<std::function<void()>*>(arg))();
          return nullptr;
        },
        &fn);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return common::Error{std::strerror(rc)};
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform
