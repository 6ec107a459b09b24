#include "common/json.h"

#include "common/fs.h"

namespace common {

namespace {
template <typename J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}
}  // namespace

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }

std::optional<Json> parse_lenient(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Status write_json_atomic(const std::filesystem::path& target, const Json& value,
                         std::optional<std::filesystem::perms> mode) {
  return write_file_atomic(target, to_pretty(value), mode, ".json.tmp");
}

Status write_json_atomic(const std::filesystem::path& target, const OrderedJson& value,
                         std::optional<std::filesystem::perms> mode) {
  return write_file_atomic(target, to_pretty(value), mode, ".json.tmp");
}

}  // namespace common
