#include "common/json.h"

#include <cstring>

#include "replace_file.h"

namespace common {

namespace {
template <typename J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}
}  // namespace

std::string to_compact(const Json& value) {
  return dump(value, -1);
}
std::string to_compact(const OrderedJson& value) {
  return dump(value, -1);
}
std::string to_pretty(const Json& value) {
  return dump(value, 2);
}
std::string to_pretty(const OrderedJson& value) {
  return dump(value, 2);
}

std::optional<Json> parse_lenient(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::filesystem::path json_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}

Status write_json_atomic(const std::filesystem::path& target, std::string_view contents,
                         std::optional<std::filesystem::perms> mode) {
  auto failure =
      detail::replace_at_path(target, json_temp_path(target).filename().native(), contents, mode);
  if (!failure) return {};
  static constexpr const char* kStep[] = {"creating config temp file", "writing config temp file",
                                          "writing config temp file", "flushing config temp file",
                                          "renaming config temp file"};
  return Error{kStep[static_cast<int>(failure->step)], std::strerror(failure->error)};
}

Status write_json_atomic(const std::filesystem::path& target, const Json& value,
                         std::optional<std::filesystem::perms> mode) {
  return write_json_atomic(target, std::string_view(to_pretty(value)), mode);
}

Status write_json_atomic(const std::filesystem::path& target, const OrderedJson& value,
                         std::optional<std::filesystem::perms> mode) {
  return write_json_atomic(target, std::string_view(to_pretty(value)), mode);
}

}  // namespace common
