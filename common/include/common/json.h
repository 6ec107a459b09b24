#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common {

using Json = nlohmann::json;  // members kept in ascending byte order of their names
using OrderedJson = nlohmann::ordered_json;

// Compact text; never throws (invalid UTF-8 is replaced).
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
// Two-space indented text, no trailing newline.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// Reads any JSON text; a key given twice keeps its last value. Nothing on a syntax error.
std::optional<Json> parse_lenient(std::string_view text);

// Writes pretty JSON beside the target as "<name>.json.tmp"-style temp, flushes, renames over.
Status write_json_atomic(const std::filesystem::path& target, const Json& value,
                         std::optional<std::filesystem::perms> mode = {});
Status write_json_atomic(const std::filesystem::path& target, const OrderedJson& value,
                         std::optional<std::filesystem::perms> mode = {});

}  // namespace common
