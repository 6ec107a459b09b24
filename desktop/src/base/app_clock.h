// When this process started, for the waits that count from the start (start-up graces).
#pragma once

#include <chrono>
#include <optional>

namespace base {

// Set once, early in start-up; how long the process has been running is measured from here.
void mark_app_started();
std::optional<std::chrono::steady_clock::time_point> app_started_at();

}  // namespace base
