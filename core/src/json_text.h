// Writing fixed-order JSON texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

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

}  // namespace velmoran::core::json_text
