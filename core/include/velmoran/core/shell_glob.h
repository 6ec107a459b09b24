// Matching a word the shell expands as a pattern, the way the shell itself matches it.
#pragma once

#include <span>
#include <string_view>

namespace velmoran::core {

// Whether `word` holds an unexpanded pattern character (`*`, `?`, `[`, or a brace the reader
// left unexpanded).
bool has_shell_pattern(std::string_view word);

// Whether the shell pattern `pattern` (one "/"-free part of a word) could match the file name
// `name`: fnmatch(3), the C library's own matcher (POSIX bracket classes, ranges, negation),
// tried as written and with case folded; an unexpanded brace group is also tried as
// alternatives.
bool shell_pattern_matches(std::string_view pattern, std::string_view name);
// The same for several names, the brace alternatives compiled once.
bool shell_pattern_matches_any(std::string_view pattern, std::span<const std::string_view> names);

}  // namespace velmoran::core
