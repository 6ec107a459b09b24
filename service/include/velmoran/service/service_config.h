// Finding, creating and overriding the service's configuration file at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/velmoran_config.h"

namespace velmoran::service {

// Looks up an environment variable; nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// "+8000" and "8000" qualify; signs alone, blanks, empty text or values above 65535 do not.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The configuration file: VELMORAN_CONFIG, else "config.json" in the data folder.
std::filesystem::path service_config_path(const EnvLookup& env);

// Reads or creates the file, applies VELMORAN_PORT/TOKEN/DB_PATH, fills missing tokens.
// An error names the step that failed; what made it fail follows as its causes.
common::Result<common::VelmoranConfig> load_service_config(const EnvLookup& env);

}  // namespace velmoran::service
