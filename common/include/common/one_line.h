#pragma once

#include <string>
#include <string_view>

namespace common {

// The text as one log line: "\\", "\n", "\r", "\t" and "\xHH" for the other control
// characters, so that no outside text can start a line of its own in a log.
std::string one_line(std::string_view text);

}  // namespace common
