#pragma once

#include <string>
#include <string_view>

namespace common {

// Well-formed UTF-8 by lead byte and continuation bytes.
bool is_valid_utf8(std::string_view text);

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The text without Unicode white space at either end (valid UTF-8 expected).
std::string_view trim_unicode_space(std::string_view text);

// Decodes "%XX" escapes; a malformed escape stays as written. With `plus_as_blank`, a "+"
// is a blank, as in form-encoded query strings.
std::string percent_decode(std::string_view text, bool plus_as_blank = false);

}  // namespace common
