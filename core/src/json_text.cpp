#include "json_text.h"

#include <algorithm>

namespace velmoran::core::json_text {

void append_string(std::string& out, std::string_view text) {
  // Printable ASCII other than '"' and '\\' comes out of the library's writer unchanged, so it
  // is copied as it is (ids, hashes, times: most of what the audit chain hashes). Anything
  // else goes through that writer, which escapes exactly the required characters and
  // replaces bad UTF-8.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += common::to_compact(common::Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace velmoran::core::json_text
