/*
 * Reads JSON strictly in one pass over the text, tracking a position and nesting depth, either
 * building a generic nlohmann::json value or reading straight into typed fields through
 * read_string, read_integer, read_record, read_sequence and read_variant. Each read skips
 * whitespace and checks the next character; on a wrong type it consumes the offending scalar to
 * quote it in an "invalid type" message. Errors carry a 1-based line and column and, as they
 * propagate out of sequences and records, a path such as config.items[2]. decode_record and
 * parse_value read one value and reject anything but whitespace after it.
 */
#include "common/strict_json.h"

#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace common::strict_json {
namespace {

// Only the four JSON whitespace characters count; form feed and vertical tab do not.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Shortest round-trip text of the double, with ".0" appended when it has no point, exponent, nan
// or inf letters, so 2.0 prints as "2.0" rather than "2" while 1e+300 stays as is.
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

}  // namespace

// Formats as "path: what at line L column C", leaving out the path prefix when no field path was
// recorded.
std::string DecodeError::message() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += what;
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

// Paths are built from the innermost segment outwards: "[2]" on an empty path gives "[2]", then
// "items" gives "items[2]" with no dot before a bracket, then "config" gives "config.items[2]".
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

// Reports the character under pos_ without consuming it by counting it in: for "[1 x]" with pos_
// on x (3), error_here gives column 3 and this gives 4, the 1-based column of x; a newline under
// pos_ moves to the next line at column 0.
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

// depth_ counts open brackets across nested reads; the error is raised once it reaches kMaxDepth,
// pointing at the bracket being opened, before any recursion happens.
MaybeError Reader::enter() {
  if (++depth_ >= kMaxDepth) return error_peek(ErrorKind::Syntax, "recursion limit exceeded");
  return std::nullopt;
}

// Peeks with no end check, so callers test at_end first; a matching bracket is consumed and
// leave() pairs it with the earlier enter().
bool Reader::close(char bracket) {
  if (peek() != bracket) return false;
  ++pos_;
  leave();
  return true;
}

// A comma must be followed by another key: end of text or a closing brace right after it is an
// error.
MaybeError Reader::object_comma() {
  if (peek() != ',') return error_peek(ErrorKind::Syntax, "expected `,` or `}`");
  ++pos_;
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
  if (peek() == '}') return error_peek(ErrorKind::Syntax, "trailing comma");
  return std::nullopt;
}

// Only a trailing bracket is checked here; end of text after the comma is left for the next
// element read to report.
MaybeError Reader::list_comma() {
  if (peek() != ',') return error_peek(ErrorKind::Syntax, "expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (!at_end() && peek() == ']') return error_peek(ErrorKind::Syntax, "trailing comma");
  return std::nullopt;
}

MaybeError Reader::parse_value(nlohmann::json& out) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  char c = peek();
  switch (c) {
    case 'n':
      // out is assigned before the literal is checked, so after an error it may hold a partial
      // value; it is only meaningful on success.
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
      if (!at_end() && close(']')) return std::nullopt;
      for (;;) {
        nlohmann::json element;
        if (auto err = parse_value(element)) return err;
        out.push_back(std::move(element));
        skip_ws();
        if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
        if (close(']')) return std::nullopt;
        if (auto err = list_comma()) return err;
      }
    }
    case '{': {
      if (auto err = enter()) return err;
      ++pos_;
      out = nlohmann::json::object();
      skip_ws();
      if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
      if (close('}')) return std::nullopt;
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
        // A repeated key overwrites the earlier value, so the last one wins in a generic object.
        out[key] = std::move(value);
        skip_ws();
        if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
        if (close('}')) return std::nullopt;
        if (auto err = object_comma()) return err;
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (auto err = parse_number(n)) return err;
        switch (n.kind) {
          case Number::Kind::Unsigned:
            out = n.u;
            break;
          case Number::Kind::Signed:
            out = n.i;
            break;
          case Number::Kind::Float:
            out = n.f;
            break;
        }
        return std::nullopt;
      }
      return error_peek(ErrorKind::Syntax, "expected value");
  }
}

// Consumes a scalar so the message can quote it: 42 where a string is wanted gives "invalid type:
// integer `42`, expected a string", reported at the end of the 42. Arrays and objects are only
// named, not consumed, and a malformed scalar reports its own syntax error instead.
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
      case Number::Kind::Unsigned:
        found = "integer `" + std::to_string(n.u) + "`";
        break;
      case Number::Kind::Signed:
        found = "integer `" + std::to_string(n.i) + "`";
        break;
      case Number::Kind::Float:
        found = "floating point `" + describe_float(n.f) + "`";
        break;
    }
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return error_peek(ErrorKind::Syntax, "expected value");
  }
  return error_here(ErrorKind::Data,
                    "invalid type: " + found + ", expected " + std::string(expected));
}

MaybeError Reader::read_string(std::string& out) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() != '"') return invalid_type("a string");
  return parse_string_raw(out);
}

MaybeError Reader::read_optional_string(std::optional<std::string>& out) {
  skip_ws();
  // Any value starting with n is taken as null, so a misspelled literal fails as a syntax error
  // rather than a type error.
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
  // For read_u16, 70000 gives "invalid value: integer `70000`, expected u16", while any Float kind
  // is a type error rather than a value error.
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
      // Signed only arrives for negative numbers, so every Signed value is out of range for an
      // unsigned T, such as -1 for u32; for a signed T only the lower bound needs checking.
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

MaybeError Reader::read_u16(std::uint16_t& out) {
  return read_integer(out, "u16");
}
MaybeError Reader::read_u32(std::uint32_t& out) {
  return read_integer(out, "u32");
}
MaybeError Reader::read_u64(std::uint64_t& out) {
  return read_integer(out, "u64");
}
MaybeError Reader::read_i32(std::int32_t& out) {
  return read_integer(out, "i32");
}
MaybeError Reader::read_i64(std::int64_t& out) {
  return read_integer(out, "i64");
}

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
  // Cleared first, so after an error out keeps just the elements read before it.
  out.clear();
  return read_sequence([&out](Reader& r) -> MaybeError {
    std::string s;
    if (auto err = r.read_string(s)) return err;
    out.push_back(std::move(s));
    return std::nullopt;
  });
}

// element must consume exactly one value; commas between elements are checked here, and an
// element's error gets "[i]" prepended so it names its index.
MaybeError Reader::read_sequence(const std::function<MaybeError(Reader&)>& element) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() != '[') return invalid_type("a sequence");
  if (auto err = enter()) return err;
  ++pos_;
  for (std::size_t i = 0;; ++i) {
    skip_ws();
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
    if (close(']')) return std::nullopt;
    if (i > 0) {
      if (auto err = list_comma()) return err;
    }
    if (auto err = element(*this)) {
      prepend_path(*err, "[" + std::to_string(i) + "]");
      return err;
    }
  }
}

MaybeError Reader::read_any(nlohmann::json& out) {
  return parse_value(out);
}

MaybeError Reader::read_record(std::string_view type_name, std::span<const Field> fields) {
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() == '{') return read_record_object(type_name, fields);
  if (peek() == '[') return read_record_array(type_name, fields);
  return invalid_type("struct " + std::string(type_name));
}

// Fields match by exact key; unknown keys are still parsed as generic values, so they must be
// valid JSON, and are then dropped. A known key given twice is an error, and after the closing
// brace every required field must have been seen.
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
    if (close('}')) break;
    if (!first) {
      if (auto err = object_comma()) return err;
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
  // A missing field is reported at the position just after the closing brace.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return error_here(ErrorKind::Data, "missing field `" + std::string(fields[i].name) + "`");
    }
  }
  (void)type_name;
  return std::nullopt;
}

// Positional form: element i is read by fields[i]. An early bracket is allowed only where
// fields[i].may_end_array is set; otherwise three fields given [1] yield "invalid length 1,
// expected struct T with 3 elements".
MaybeError Reader::read_record_array(std::string_view type_name, std::span<const Field> fields) {
  if (auto err = enter()) return err;
  ++pos_;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    skip_ws();
    if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
    if (close(']')) {
      if (fields[i].may_end_array) return std::nullopt;
      return error_here(ErrorKind::Data, "invalid length " + std::to_string(i) +
                                             ", expected struct " + std::string(type_name) +
                                             " with " + std::to_string(fields.size()) +
                                             (fields.size() == 1 ? " element" : " elements"));
    }
    if (i > 0) {
      if (auto err = list_comma()) return err;
    }
    if (auto err = fields[i].read(*this)) {
      prepend_path(*err, "[" + std::to_string(i) + "]");
      return err;
    }
  }
  // All fields are read, so anything but the closing bracket is an error, and "[1,2,3,]" is
  // reported as a trailing comma.
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a list");
  if (close(']')) return std::nullopt;
  if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') return error_peek(ErrorKind::Syntax, "trailing comma");
  }
  return error_peek(ErrorKind::Syntax, "trailing characters");
}

// Compares the next four characters only; substr clamps at the end of the text, so a shorter
// remainder simply fails the match.
bool Reader::try_null() {
  skip_ws();
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// Accepts a unit variant as "name" or {"name": null} and sets out to its index in names; with
// names fast and slow, "medium" gives "unknown variant `medium`, expected one of `fast`, `slow`".
MaybeError Reader::read_variant(std::span<const std::string_view> names, std::size_t& out) {
  auto unknown = [&](const std::string& given) {
    std::string what("unknown variant `");
    what.append(given).append("`, expected one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) what.append(", ");
      what.append("`").append(names[i]).append("`");
    }
    return error_here(ErrorKind::Data, what);
  };
  auto index_of = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return names.size();
  };
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing a value");
  if (peek() == '"') {
    std::string text;
    if (auto err = parse_string_raw(text)) return err;
    out = index_of(text);
    if (out == names.size()) return unknown(text);
    return std::nullopt;
  }
  if (peek() != '{') return error_peek(ErrorKind::Data, "expected value");
  if (auto err = enter()) return err;
  ++pos_;
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
  if (peek() != '"') return error_peek(ErrorKind::Data, "expected value");
  std::string key;
  if (auto err = parse_string_raw(key)) return err;
  out = index_of(key);
  if (out == names.size()) return unknown(key);
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
  if (peek() != ':') return error_peek(ErrorKind::Syntax, "expected `:`");
  ++pos_;
  // The object form holds exactly one key, and its value must be null.
  if (!try_null()) return error_peek(ErrorKind::Data, "invalid type: expected unit variant");
  skip_ws();
  if (at_end()) return error_here(ErrorKind::Syntax, "EOF while parsing an object");
  if (!close('}')) return error_peek(ErrorKind::Data, "expected `}`");
  return std::nullopt;
}

// Only whitespace may follow the value that was read.
MaybeError Reader::finish() {
  skip_ws();
  if (!at_end()) return error_peek(ErrorKind::Syntax, "trailing characters");
  return std::nullopt;
}

// A fresh Reader per call; the record must make up the whole text apart from surrounding
// whitespace.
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
