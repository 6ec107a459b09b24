#pragma once

#include <string>

namespace platform {

// The calling thread's stack as text, one frame per line.
std::string capture_backtrace();

}  // namespace platform
