#pragma once

#include <string_view>

namespace common {

// Compares without an early exit, so the time taken does not tell how much of a secret matched.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace common
