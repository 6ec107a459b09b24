#include "json_text.h"

#include <algorithm>
#include <set>
#include <vector>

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

namespace {

constexpr int kMaxDepth = 128;

class Checker : public nlohmann::json_sax<common::Json> {
 public:
  explicit Checker(const std::function<bool(std::string_view)>& known) : known_(known) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool key(string_t& k) override {
    if (depth_ == 1 && known_(k) && !seen_.insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool value() { return true; }
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  const std::function<bool(std::string_view)>& known_;
  std::set<std::string, std::less<>> seen_;
  std::string error_;
  int depth_ = 0;
};

}  // namespace

common::Result<common::Json> parse_strict(
    std::string_view text, const std::function<bool(std::string_view)>& is_known_key) {
  Checker checker(is_known_key);
  bool ok = common::Json::sax_parse(text, &checker, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return common::Error{checker.error().empty() ? "invalid JSON" : checker.error()};
  }
  auto value = common::parse_lenient(text);
  if (!value) return common::Error{"invalid JSON"};
  if (!value->is_object()) return common::Error{"invalid type, expected a JSON object"};
  return std::move(*value);
}

}  // namespace velmoran::core::json_text
