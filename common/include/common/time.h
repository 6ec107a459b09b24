#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class Offset {
  PlusZero,  // "+00:00"
  Z,         // "Z"
};

TimePoint now_utc();

// RFC 3339 in UTC: no fraction when the nanoseconds are 0, else 3, 6 or 9 digits, the fewest
// that hold the value exactly.
std::string to_rfc3339(TimePoint t, Offset offset);

// Any offset ("Z", "z", "+hh:mm", "-hh:mm"), "T", "t" or a space, any fraction length
// (truncated to ns). The error names the first fault: "premature end of input", "input
// contains invalid characters", "input is out of range" or "trailing input".
Result<TimePoint> read_rfc3339(std::string_view text);
std::optional<TimePoint> parse_rfc3339(std::string_view text);

std::int64_t unix_millis(TimePoint t);

// "HH:MM:SS" in the machine's local time.
std::string local_time_of_day(TimePoint t);

}  // namespace common
