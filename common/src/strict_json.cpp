#include "common/strict_json.h"

#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace common::strict_json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string describe_float(double f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

std::string quote(std::string_view s) {
  // Same escaping as a JSON writer; invalid UTF-8 cannot reach here (strings are validated).
  return nlohmann::json(std::string(s)).dump();
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string DecodeError::message() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += what;
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

void prepend_path(DecodeError& error, std::string_view segment) {
  if (error.path.empty()) {
    error.path = std::string(segment);
  } else if (error.path.front() == '[') {
    error.path = std::string(segment) + error.path;
  } else {
    error.path = std::string(segment) + "." + error.path;
  }
}

DecodeError Reader::error_here(ErrorKind kind, std::string what) const {
  DecodeError e{kind, std::move(what), {}, 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = pos_ - line_start;
  return e;
}

DecodeError Reader::error_peek(ErrorKind kind, std::string what) const {
  if (at_end()) return error_here(kind, std::move(what));
  DecodeError e = error_here(kind, std::move(what));
  if (text_[pos_] == '\n') {
    ++e.line;
    e.column = 0;
  } else {
    ++e.column;
  }
  return e;
}

void Reader::skip_ws() {
  while (!at_end() && is_ws(peek())) ++pos_;
}

MaybeError Reader::enter() {
  if (++depth_ >= kMaxDepth) return error_peek(ErrorKind::Syntax, "recursion limit exceeded");
  return std::nullopt;
}

MaybeError Reader::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
    if (peek() != expected) {
      ++pos_;
      return error_here(ErrorKind::Syntax, "expected ident");
    }
    ++pos_;
  }
  return std::nullopt;
}

MaybeError Reader::parse_string_raw(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  for (;;) {
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a string");
    auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      return std::nullopt;
    }
    if (c < 0x20) {
      ++pos_;
      return error_here(ErrorKind::Syntax,
                        "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&](std::uint32_t& v) -> MaybeError {
            v = 0;
            for (int k = 0; k < 4; ++k) {
              if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a string");
              char h = text_[pos_++];
              int d = (h >= '0' && h <= '9')   ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                               : -1;
              if (d < 0) return error_here(ErrorKind::Syntax, "invalid escape");
              v = (v << 4) | static_cast<std::uint32_t>(d);
            }
            return std::nullopt;
          };
          std::uint32_t cp;
          if (auto err = hex4(cp)) return err;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error_here(ErrorKind::Syntax, "lone leading surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ >= text_.size()) {
                return error_here(ErrorKind::Syntax, "EOF while parsing a string");
              }
              return error_here(ErrorKind::Syntax, "unexpected end of hex escape");
            }
            pos_ += 2;
            std::uint32_t low;
            if (auto err = hex4(low)) return err;
            if (low < 0xDC00 || low > 0xDFFF) {
              return error_here(ErrorKind::Syntax, "lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error_here(ErrorKind::Syntax, "invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    std::size_t n = utf8_len(text_, pos_);
    if (n == 0) {
      ++pos_;
      return error_here(ErrorKind::Syntax, "invalid unicode code point");
    }
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

MaybeError Reader::parse_number(Number& out) {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  }
  if (!is_digit(peek())) {
    ++pos_;
    return error_here(ErrorKind::Syntax, "invalid number");
  }
  bool is_float = false;
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) {
      ++pos_;
      return error_here(ErrorKind::Syntax, "invalid number");
    }
  } else {
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && peek() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
    if (!is_digit(peek())) {
      ++pos_;
      return error_here(ErrorKind::Syntax, "invalid number");
    }
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
    if (!is_digit(peek())) {
      ++pos_;
      return error_here(ErrorKind::Syntax, "invalid number");
    }
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  std::string_view lit = text_.substr(start, pos_ - start);
  if (!is_float) {
    std::string_view digits = negative ? lit.substr(1) : lit;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) {
        out.kind = Number::Kind::Unsigned;
        out.u = u;
        return std::nullopt;
      }
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.kind = Number::Kind::Signed;
        out.i = static_cast<std::int64_t>(0 - u);
        if (u == 0) {
          out.kind = Number::Kind::Unsigned;  // -0 is the integer 0
          out.u = 0;
        }
        return std::nullopt;
      }
    }
    // Too large for a 64-bit integer: read as a float, as JSON readers usually do.
  }
  double f = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // Underflow to zero is fine; overflow is not.
    bool overflow = false;
    for (char c : lit) {
      if (c == 'e' || c == 'E') break;
      if (is_digit(c) && c != '0') overflow = true;
    }
    if (lit.find_first_of("eE") != std::string_view::npos) {
      auto exp_pos = lit.find_first_of("eE");
      overflow = lit.size() > exp_pos + 1 && lit[exp_pos + 1] != '-';
    }
    if (overflow) return error_here(ErrorKind::Syntax, "number out of range");
    f = 0;
  } else if (ec != std::errc()) {
    return error_here(ErrorKind::Syntax, "invalid number");
  }
  out.kind = Number::Kind::Float;
  out.f = f;
  return std::nullopt;
}

MaybeError Reader::parse_value(nlohmann::json& out) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  char c = peek();
  switch (c) {
    case 'n':
      out = nullptr;
      return parse_literal("null");
    case 't':
      out = true;
      return parse_literal("true");
    case 'f':
      out = false;
      return parse_literal("false");
    case '"': {
      std::string s;
      if (auto err = parse_string_raw(s)) return err;
      out = std::move(s);
      return std::nullopt;
    }
    case '[': {
      if (auto err = enter()) return err;
      ++pos_;
      out = nlohmann::json::array();
      skip_ws();
      if (!at_end() && peek() == ']') {
        ++pos_;
        leave();
        return std::nullopt;
      }
      for (;;) {
        nlohmann::json element;
        if (auto err = parse_value(element)) return err;
        out.push_back(std::move(element));
        skip_ws();
        if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
        if (peek() == ']') {
          ++pos_;
          leave();
          return std::nullopt;
        }
        if (peek() != ',') return error_peek(ErrorKind::Syntax, "expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') return error_peek(ErrorKind::Syntax, "trailing comma");
      }
    }
    case '{': {
      if (auto err = enter()) return err;
      ++pos_;
      out = nlohmann::json::object();
      skip_ws();
      if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        leave();
        return std::nullopt;
      }
      for (;;) {
        if (peek() != '"') return error_peek(ErrorKind::Syntax, "key must be a string");
        std::string key;
        if (auto err = parse_string_raw(key)) return err;
        skip_ws();
        if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
        if (peek() != ':') return error_peek(ErrorKind::Syntax, "expected `:`");
        ++pos_;
        nlohmann::json value;
        if (auto err = parse_value(value)) return err;
        out[key] = std::move(value);
        skip_ws();
        if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
        if (peek() == '}') {
          ++pos_;
          leave();
          return std::nullopt;
        }
        if (peek() != ',') return error_peek(ErrorKind::Syntax, "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
        if (peek() == '}') return error_peek(ErrorKind::Syntax, "trailing comma");
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (auto err = parse_number(n)) return err;
        switch (n.kind) {
          case Number::Kind::Unsigned: out = n.u; break;
          case Number::Kind::Signed: out = n.i; break;
          case Number::Kind::Float: out = n.f; break;
        }
        return std::nullopt;
      }
      return error_peek(ErrorKind::Syntax, "expected value");
  }
}

MaybeError Reader::invalid_type(std::string_view expected) {
  std::string found;
  char c = peek();
  if (c == 'n') {
    if (auto err = parse_literal("null")) return err;
    found = "null";
  } else if (c == 't' || c == 'f') {
    if (auto err = parse_literal(c == 't' ? "true" : "false")) return err;
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '"') {
    std::string s;
    if (auto err = parse_string_raw(s)) return err;
    found = "string " + quote(s);
  } else if (c == '-' || is_digit(c)) {
    Number n;
    if (auto err = parse_number(n)) return err;
    switch (n.kind) {
      case Number::Kind::Unsigned: found = "integer `" + std::to_string(n.u) + "`"; break;
      case Number::Kind::Signed: found = "integer `" + std::to_string(n.i) + "`"; break;
      case Number::Kind::Float: found = "floating point `" + describe_float(n.f) + "`"; break;
    }
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return error_peek(ErrorKind::Syntax, "expected value");
  }
  return error_here(ErrorKind::Data, "invalid type: " + found + ", expected " + std::string(expected));
}

MaybeError Reader::read_string(std::string& out) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() != '"') return invalid_type("a string");
  return parse_string_raw(out);
}

MaybeError Reader::read_optional_string(std::optional<std::string>& out) {
  skip_ws();
  if (!at_end() && peek() == 'n') {
    out.reset();
    return parse_literal("null");
  }
  std::string s;
  if (auto err = read_string(s)) return err;
  out = std::move(s);
  return std::nullopt;
}

MaybeError Reader::read_bool(bool& out) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() == 't') {
    out = true;
    return parse_literal("true");
  }
  if (peek() == 'f') {
    out = false;
    return parse_literal("false");
  }
  return invalid_type("a boolean");
}

template <typename T>
MaybeError Reader::read_integer(T& out, std::string_view expected) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  char c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  Number n;
  if (auto err = parse_number(n)) return err;
  auto invalid_value = [&](std::string found) {
    return error_here(ErrorKind::Data,
                      "invalid value: " + found + ", expected " + std::string(expected));
  };
  switch (n.kind) {
    case Number::Kind::Float:
      return error_here(ErrorKind::Data, "invalid type: floating point `" + describe_float(n.f) +
                                             "`, expected " + std::string(expected));
    case Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return invalid_value("integer `" + std::to_string(n.u) + "`");
      }
      out = static_cast<T>(n.u);
      return std::nullopt;
    case Number::Kind::Signed:
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value("integer `" + std::to_string(n.i) + "`");
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return invalid_value("integer `" + std::to_string(n.i) + "`");
        }
        out = static_cast<T>(n.i);
        return std::nullopt;
      }
  }
  return std::nullopt;
}

MaybeError Reader::read_u16(std::uint16_t& out) { return read_integer(out, "u16"); }
MaybeError Reader::read_u32(std::uint32_t& out) { return read_integer(out, "u32"); }
MaybeError Reader::read_u64(std::uint64_t& out) { return read_integer(out, "u64"); }
MaybeError Reader::read_i32(std::int32_t& out) { return read_integer(out, "i32"); }
MaybeError Reader::read_i64(std::int64_t& out) { return read_integer(out, "i64"); }

MaybeError Reader::read_optional_u64(std::optional<std::uint64_t>& out) {
  skip_ws();
  if (!at_end() && peek() == 'n') {
    out.reset();
    return parse_literal("null");
  }
  std::uint64_t v = 0;
  if (auto err = read_u64(v)) return err;
  out = v;
  return std::nullopt;
}

MaybeError Reader::read_string_list(std::vector<std::string>& out) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() != '[') return invalid_type("a sequence");
  if (auto err = enter()) return err;
  ++pos_;
  out.clear();
  for (std::size_t i = 0;; ++i) {
    skip_ws();
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      leave();
      return std::nullopt;
    }
    if (i > 0) {
      if (peek() != ',') return error_peek(ErrorKind::Syntax, "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return error_peek(ErrorKind::Syntax, "trailing comma");
    }
    std::string s;
    if (auto err = read_string(s)) {
      prepend_path(*err, "[" + std::to_string(i) + "]");
      return err;
    }
    out.push_back(std::move(s));
  }
}

MaybeError Reader::read_any(nlohmann::json& out) { return parse_value(out); }

MaybeError Reader::read_record(std::string_view type_name, std::span<const Field> fields) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() == '{') return read_record_object(type_name, fields);
  if (peek() == '[') return read_record_array(type_name, fields);
  return invalid_type("struct " + std::string(type_name));
}

MaybeError Reader::read_record_object(std::string_view type_name, std::span<const Field> fields) {
  if (auto err = enter()) return err;
  ++pos_;
  std::vector<bool> seen(fields.size(), false);
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
  bool first = true;
  for (;;) {
    skip_ws();
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      leave();
      break;
    }
    if (!first) {
      if (peek() != ',') return error_peek(ErrorKind::Syntax, "expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
      if (peek() == '}') return error_peek(ErrorKind::Syntax, "trailing comma");
    }
    first = false;
    if (peek() != '"') return error_peek(ErrorKind::Syntax, "key must be a string");
    std::string key;
    if (auto err = parse_string_raw(key)) return err;
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) index = i;
    }
    if (index < fields.size() && seen[index]) {
      return error_here(ErrorKind::Data, "duplicate field `" + key + "`");
    }
    skip_ws();
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
    if (peek() != ':') return error_peek(ErrorKind::Syntax, "expected `:`");
    ++pos_;
    if (index == fields.size()) {
      nlohmann::json skipped;
      if (auto err = parse_value(skipped)) return err;
      continue;
    }
    seen[index] = true;
    if (auto err = fields[index].read(*this)) {
      prepend_path(*err, key);
      return err;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return error_here(ErrorKind::Data, "missing field `" + std::string(fields[i].name) + "`");
    }
  }
  (void)type_name;
  return std::nullopt;
}

MaybeError Reader::read_record_array(std::string_view type_name, std::span<const Field> fields) {
  if (auto err = enter()) return err;
  ++pos_;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    skip_ws();
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      leave();
      return error_here(ErrorKind::Data,
                        "invalid length " + std::to_string(i) + ", expected struct " +
                            std::string(type_name) + " with " + std::to_string(fields.size()) +
                            (fields.size() == 1 ? " element" : " elements"));
    }
    if (i > 0) {
      if (peek() != ',') return error_peek(ErrorKind::Syntax, "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return error_peek(ErrorKind::Syntax, "trailing comma");
    }
    if (auto err = fields[i].read(*this)) {
      prepend_path(*err, "[" + std::to_string(i) + "]");
      return err;
    }
  }
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    leave();
    return std::nullopt;
  }
  if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') return error_peek(ErrorKind::Syntax, "trailing comma");
  }
  return error_peek(ErrorKind::Syntax, "trailing characters");
}

MaybeError Reader::finish() {
  skip_ws();
  if (!at_end()) return error_peek(ErrorKind::Syntax, "trailing characters");
  return std::nullopt;
}

MaybeError decode_record(std::string_view text, std::string_view type_name,
                         std::span<const Field> fields) {
  Reader reader(text);
  if (auto err = reader.read_record(type_name, fields)) return err;
  return reader.finish();
}

MaybeError parse_value(std::string_view text, nlohmann::json& out) {
  Reader reader(text);
  if (auto err = reader.read_any(out)) return err;
  return reader.finish();
}

}  // namespace common::strict_json
