// Scalars of the strict reader: literals, strings (escapes, UTF-8 checks) and numbers.
#include <charconv>
#include <limits>

#include "common/strict_json.h"
#include "common/text.h"

namespace common::strict_json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Lead bytes C0, C1 and anything above F4 are rejected, since they could only start overlong or
  // out-of-range sequences.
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
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  // Each continuation byte must be 10xxxxxx and adds six bits: E2 82 AC builds 0x2, then 0x82,
  // then 0x20AC, with n = 3.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and anything beyond U+10FFFF.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

// On a mismatch the wrong character is consumed first so the error points at it: "nulx" reports
// expected ident at the x.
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

// Called with pos_ on the opening quote, which is skipped unchecked; out receives the decoded text
// without its quotes.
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
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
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
          // A low surrogate with no high one before it is refused.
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
    // Non-ASCII bytes are checked as a whole UTF-8 sequence and copied unchanged; an invalid one
    // is reported at its first byte.
    std::size_t n = utf8_len(text_, pos_);
    if (n == 0) {
      ++pos_;
      return error_here(ErrorKind::Syntax, "invalid unicode code point");
    }
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

// Called with pos_ on a minus sign or digit. Follows the JSON grammar: a single 0 or a run
// starting 1-9, then an optional fraction and exponent, each needing at least one digit, so "01",
// "1." and "1e" fail.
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
    // The digits are parsed without the sign as a uint64 magnitude; a negative value fits down to
    // 2^63, where 0 - u wraps so the cast yields INT64_MIN.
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
  // Reached by fractions, exponents and integers beyond 64 bits: 18446744073709551616 becomes the
  // double 1.8446744073709552e19.
  double f = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  // With an exponent, its sign alone decides: 1e400 is an error while 1e-400 becomes 0.0. Without
  // one, only a very long digit run can be out of range, and any nonzero digit marks it as
  // overflow.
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

}  // namespace common::strict_json
