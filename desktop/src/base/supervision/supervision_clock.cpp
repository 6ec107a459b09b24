/*
 * Turns supervision time into real time and back. pause multiplies a wait by the scale, and
 * elapsed_ms divides real elapsed time by it, so both keep to the same speed.
 */
#include "base/supervision/supervision_clock.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace base {

double time_scale() {
  // Read once, on the first call. A missing, empty, malformed or out-of-range value gives 1.0; for
  // example "0.1" gives 0.1 and "2" gives 1.0.
  static const double scale = [] {
    const char* text = std::getenv("QUENMARLE_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Only speeding up is allowed, never an unbounded slow-down or a zero wait.
    if (end == text || *end != '\0' || !(v >= 0.001 && v <= 1.0)) return 1.0;
    return v;
  }();
  return scale;
}

void pause(Millis d) {
  auto real =
      std::chrono::duration<double, std::milli>(static_cast<double>(d.count()) * time_scale());
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(real));
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since);
  // With scale 0.1, 50 ms of real time counts as 500 ms; the fraction is cut to whole
  // milliseconds.
  return static_cast<std::int64_t>(real.count() / time_scale());
}

}  // namespace base
