// Strict typed JSON decoding: duplicate members, a depth limit, exact error texts with the place
// where reading stopped ("... at line L column C") and the member path of a failing value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace common::strict_json {

// Syntax: the text is not well-formed JSON. Data: well-formed JSON that does not fit the record.
enum class ErrorKind { Syntax, Data };

struct DecodeError {
  ErrorKind kind = ErrorKind::Data;
  std::string what;  // the reader's text, without path or place
  std::string path;  // "rules[0].effect", empty for the record itself
  std::size_t line = 1;
  std::size_t column = 0;

  // "path: what at line L column C" (path and its ": " left out when empty).
  std::string message() const;
};

using MaybeError = std::optional<DecodeError>;

class Reader;

// One member of a record: its exact name, whether it must be present, and how its value is read.
struct Field {
  std::string_view name;
  bool required = false;
  std::function<MaybeError(Reader&)> read;
  // In the array form this element, and every one after it, may be left off.
  bool may_end_array = false;
};

// Pull reader over one JSON text. Every read_* consumes exactly one value (after white space).
class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  MaybeError read_string(std::string& out);
  MaybeError read_optional_string(std::optional<std::string>& out);
  MaybeError read_bool(bool& out);
  MaybeError read_u16(std::uint16_t& out);
  MaybeError read_u32(std::uint32_t& out);
  MaybeError read_u64(std::uint64_t& out);
  MaybeError read_i32(std::int32_t& out);
  MaybeError read_i64(std::int64_t& out);
  MaybeError read_optional_u64(std::optional<std::uint64_t>& out);
  MaybeError read_string_list(std::vector<std::string>& out);
  // An array whose every element `element` reads.
  MaybeError read_sequence(const std::function<MaybeError(Reader&)>& element);
  // Any JSON value, null included; repeated object members keep the last value.
  MaybeError read_any(nlohmann::json& out);
  // A record in object form ({"name": value, ...}) or array form ([value, ...] in field order).
  MaybeError read_record(std::string_view type_name, std::span<const Field> fields);
  // Only white space may follow the value.
  MaybeError finish();

  // Consumes a null literal when one comes next (for optional members of any type).
  bool try_null();
  // A data error at the place reading has reached, for checks the caller makes on a value.
  DecodeError data_error(std::string what) const {
    return error_here(ErrorKind::Data, std::move(what));
  }
  // One of `names`, given as its exact text or as an object with that one member set to null.
  MaybeError read_variant(std::span<const std::string_view> names, std::size_t& out);

 private:
  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  template <typename T>
  MaybeError read_integer(T& out, std::string_view expected);

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  DecodeError error_here(ErrorKind kind, std::string what) const;  // after the consumed bytes
  DecodeError error_peek(ErrorKind kind, std::string what) const;  // at the next byte
  MaybeError eof_or(std::string_view eof_what, std::string_view other);
  MaybeError parse_string_raw(std::string& out);
  MaybeError parse_number(Number& out);
  MaybeError parse_literal(std::string_view word);
  MaybeError parse_value(nlohmann::json& out);
  MaybeError enter();
  void leave() { --depth_; }
  bool close(char bracket);   // consumes the `]` or `}` that ends the open list or object
  MaybeError list_comma();    // between two elements: the `,`, and no `]` right after it
  MaybeError object_comma();  // between two members: the `,`, and no `}` right after it
  MaybeError invalid_type(std::string_view expected);
  MaybeError read_record_object(std::string_view type_name, std::span<const Field> fields);
  MaybeError read_record_array(std::string_view type_name, std::span<const Field> fields);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// A member where null means absent and anything else is read by `read(reader, value)`.
template <typename T, typename F>
std::function<MaybeError(Reader&)> optional_of(std::optional<T>& out, F read) {
  return [&out, read](Reader& r) -> MaybeError {
    if (r.try_null()) {
      out.reset();
      return std::nullopt;
    }
    T value{};
    if (auto err = read(r, value)) return err;
    out = std::move(value);
    return std::nullopt;
  };
}

inline MaybeError string_value(Reader& r, std::string& out) {
  return r.read_string(out);
}

// Decodes a whole text holding one record; nothing but white space may follow it.
MaybeError decode_record(std::string_view text, std::string_view type_name,
                         std::span<const Field> fields);

// Parses a whole text into an untyped tree under the same syntax rules.
MaybeError parse_value(std::string_view text, nlohmann::json& out);

// Prefixes a member name or an array position ("[3]") to an error's path.
void prepend_path(DecodeError& error, std::string_view segment);

}  // namespace common::strict_json
