#include "common/one_line.h"

namespace common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_control(std::string& out, unsigned char byte, ControlEscape form) {
  if (form == ControlEscape::Hex) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  } else if (byte == 0) {
    out += "\\0";
  } else {
    out += "\\u{";
    if (byte >= 0x10) out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
    out += '}';
  }
}

}  // namespace

std::string escape_controls(std::string_view text, ControlEscape form, char quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || (quote != '\0' && c == quote)) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      append_control(out, byte, form);
    } else {
      out += c;
    }
  }
  return out;
}

std::string one_line(std::string_view text) {
  return escape_controls(text, ControlEscape::Hex);
}

}  // namespace common
