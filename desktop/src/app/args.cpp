/*
 * Decodes named arguments of page calls from a command's JSON payload into strings, flags, u32
 * counts and string lists, with error texts worded like the page's JSON reader. Each public
 * decoder pairs a converter with required or optional. lookup finds the key and rejects raw-byte
 * payloads. required then turns absence into a missing-key error, while optional turns absence or
 * null into an empty optional. Every error is wrapped by invalid_args_text with the command and
 * the key.
 */
#include "app/args.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "common/one_line.h"

namespace app {

namespace {

using common::Error;
using common::Json;

// How the page's JSON reader names an unexpected value: `string "a"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string quoted_debug(const std::string& s) {
  // The quote character is escaped as well, so the text stays one quoted token even when the
  // string holds quotes.
  return '"' + common::escape_controls(s, common::ControlEscape::Braced, '"') + '"';
}

// Positional notation with the fewest digits that read back the same, as the page's JSON reader
// prints numbers (1e300 is written out in full, 2 becomes "2.0").
std::string float_text(double d) {
  char buf[400];
  // The largest finite double has 309 integer digits, so 400 bytes holds any fixed-format output
  // with its sign.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", d);
  // A whole number such as 2 gets .0 appended. Texts with a point, or nan and inf (which contain n
  // or i), are left as they are.
  if (s.find_first_of(".ni") == std::string::npos) s += ".0";
  return s;
}

// Signed and unsigned integers are printed from their own storage, so large u64 values keep every
// digit.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      return "string " + quoted_debug(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string invalid_type(const Json& v, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), wanted);
}

Error arg_error(const ArgItem& item, std::string_view detail) {
  return Error{invalid_args_text(item.command, item.key, detail)};
}

// The value under the key: an error for raw bytes, nothing when absent.
common::Result<const Json*> lookup(const ArgItem& item) {
  if (std::holds_alternative<shell::RawBytes>(item.payload)) {
    return arg_error(item, fmt::format("command {} expected a value for key {} but the IPC call "
                                       "used a bytes payload",
                                       item.command, item.key));
  }
  const Json& payload = std::get<Json>(item.payload);
  // A payload that is not an object, such as an array or null, is treated as if every key were
  // absent.
  if (!payload.is_object()) return static_cast<const Json*>(nullptr);
  auto it = payload.find(item.key);
  if (it == payload.end()) return static_cast<const Json*>(nullptr);
  // The pointer refers into item.payload and is valid only while that payload lives.
  return &*it;
}

Error missing(const ArgItem& item) {
  return arg_error(item, fmt::format("command {} missing required key {}", item.command, item.key));
}

// Converters of a present, non-null value (null counts as a type mismatch here).
common::Result<std::string> as_text(const ArgItem& item, const Json& v) {
  if (!v.is_string()) return arg_error(item, invalid_type(v, "a string"));
  return v.get<std::string>();
}

common::Result<bool> as_flag(const ArgItem& item, const Json& v) {
  if (!v.is_boolean()) return arg_error(item, invalid_type(v, "a boolean"));
  return v.get<bool>();
}

common::Result<std::uint32_t> as_count(const ArgItem& item, const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Integers may be stored signed or unsigned, so both branches are range-checked. For example,
  // 4294967296 or -1 give invalid value ... expected u32, while 1.5 gives an invalid type error.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > kMax)
      return arg_error(item, fmt::format("invalid value: {}, expected u32", unexpected(v)));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
      return arg_error(item, fmt::format("invalid value: {}, expected u32", unexpected(v)));
    }
    return static_cast<std::uint32_t>(n);
  }
  return arg_error(item, invalid_type(v, "u32"));
}

common::Result<std::vector<std::string>> as_text_list(const ArgItem& item, const Json& v) {
  if (!v.is_array()) return arg_error(item, invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One element of the wrong type fails the whole list, and the error names that element's type.
    if (!e.is_string()) return arg_error(item, invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

template <typename T, typename Convert>
common::Result<T> required(const ArgItem& item, Convert convert) {
  auto found = lookup(item);
  // A raw-bytes error passes through unchanged before absence is even considered.
  if (!found) return found.error();
  if (*found == nullptr) return missing(item);
  return convert(item, **found);
}

template <typename T, typename Convert>
common::Result<std::optional<T>> optional(const ArgItem& item, Convert convert) {
  auto found = lookup(item);
  if (!found) return found.error();
  // A present null counts as absent only here, so an optional key set to null decodes as empty
  // while a required one gets invalid type: null.
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
  auto value = convert(item, **found);
  if (!value) return value.error();
  return std::optional<T>(std::move(*value));
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

common::Result<std::string> decode_text(const ArgItem& item) {
  return required<std::string>(item, as_text);
}

common::Result<std::optional<std::string>> decode_optional_text(const ArgItem& item) {
  return optional<std::string>(item, as_text);
}

common::Result<bool> decode_flag(const ArgItem& item) {
  return required<bool>(item, as_flag);
}

common::Result<std::optional<bool>> decode_optional_flag(const ArgItem& item) {
  return optional<bool>(item, as_flag);
}

common::Result<std::optional<std::uint32_t>> decode_optional_count(const ArgItem& item) {
  return optional<std::uint32_t>(item, as_count);
}

common::Result<std::vector<std::string>> decode_text_list(const ArgItem& item) {
  return required<std::vector<std::string>>(item, as_text_list);
}

common::Result<std::optional<std::vector<std::string>>> decode_optional_text_list(
    const ArgItem& item) {
  return optional<std::vector<std::string>>(item, as_text_list);
}

}  // namespace app
