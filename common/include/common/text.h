#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Appends the code point's UTF-8 form; values past U+10FFFF append nothing.
void append_utf8(std::string& out, std::uint32_t cp);

// Well-formed UTF-8 by lead byte and continuation bytes.
bool is_valid_utf8(std::string_view text);

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The text without Unicode white space at either end (valid UTF-8 expected).
std::string_view trim_unicode_space(std::string_view text);

// The text without ASCII white space (" \t\r\n\v\f") at either end.
std::string_view trim_ascii_space(std::string_view text);

// Decodes "%XX" escapes; a malformed escape stays as written. With `plus_as_blank`, a "+"
// is a blank, as in form-encoded query strings.
std::string percent_decode(std::string_view text, bool plus_as_blank = false);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX", for a
// value placed in a query string or a path segment.
std::string percent_encode(std::string_view text);

}  // namespace common
