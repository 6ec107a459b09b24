// Writing fixed-order JSON texts and strict parsing of stored record texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velmoran::core::json_text {

// A JSON string literal: only '"', '\\' and control characters are escaped.
void append_string(std::string& out, std::string_view text);

inline void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

template <typename T>
void append_optional_number(std::string& out, const std::optional<T>& n) {
  if (n) {
    out += std::to_string(*n);
  } else {
    out += "null";
  }
}

// One JSON object; nothing but white space after it; nesting of at most 128 levels; a
// top-level key for which `is_known_key` holds may not appear twice.
common::Result<common::Json> parse_strict(
    std::string_view text, const std::function<bool(std::string_view)>& is_known_key);

}  // namespace velmoran::core::json_text
