#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace platform {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it. An error when the
// thread cannot be made.
common::Status run_on_large_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace platform
