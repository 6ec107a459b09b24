// Every fixed wait of the supervision (service launch, gateway readiness, canary, watchdog
// ticks and grace, stop polls) goes through this clock. Production runs at real speed; the
// test suites set QUENMARLE_TIME_SCALE (read once, e.g. "0.1") to run the same schedules
// faster.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace base {

using Millis = std::chrono::milliseconds;

// The factor applied to every supervision wait; 1 unless the test variable says otherwise.
double time_scale();

// Blocks the calling task's thread for `d` of supervision time.
void pause(Millis d);

// Supervision time elapsed since `since` (a steady-clock instant), in whole milliseconds.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace base
