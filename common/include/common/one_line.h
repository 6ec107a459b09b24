#pragma once

#include <string>
#include <string_view>

namespace common {

// How a control character other than "\n", "\r" and "\t" is written.
enum class ControlEscape {
  Hex,     // "\x1b", "\x00"
  Braced,  // "\u{1b}", and "\0" for NUL
};

// `text` with "\\", "\n", "\r" and "\t" escaped, the other control characters (and DEL) in
// `form`, and `quote`, when not NUL, as "\<quote>".
std::string escape_controls(std::string_view text, ControlEscape form, char quote = '\0');

// The text as one log line: "\\", "\n", "\r", "\t" and "\xHH" for the other control
// characters, so that no outside text can start a line of its own in a log.
std::string one_line(std::string_view text);

}  // namespace common
