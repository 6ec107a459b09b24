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

// The temp file of write_json_atomic: the target's extension replaced by "json.tmp"
// (config.json -> config.json.tmp, x.txt -> x.json.tmp, x -> x.json.tmp).
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Replaces `target` with `contents` through the temp file: create, write, flush to the device,
// rename over. The target's folder must exist. On failure the error's message is the step
// ("creating config temp file", "writing config temp file", "flushing config temp file",
// "renaming config temp file") and its cause the system's text; the target keeps its old
// content and the temp file is left for the next attempt to overwrite.
Status write_json_atomic(const std::filesystem::path& target, std::string_view contents,
                         std::optional<std::filesystem::perms> mode = {});
inline Status write_json_atomic(const std::filesystem::path& target, const std::string& contents,
                                std::optional<std::filesystem::perms> mode = {}) {
  return write_json_atomic(target, std::string_view(contents), mode);
}
// The same with the document's pretty text.
Status write_json_atomic(const std::filesystem::path& target, const Json& value,
                         std::optional<std::filesystem::perms> mode = {});
Status write_json_atomic(const std::filesystem::path& target, const OrderedJson& value,
                         std::optional<std::filesystem::perms> mode = {});

}  // namespace common
