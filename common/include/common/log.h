#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace common {

struct LogOptions {
  // "info,velmoran_core=debug": an overall level, then target=level pairs.
  std::string default_filter = "info";
  // Environment variable that replaces the default filter when set.
  std::string env_var;
  // A file per day: "app.log" is written as "app.log.YYYY-MM-DD".
  std::optional<std::filesystem::path> daily_file;
  bool stdout_sink = true;
  bool async = false;  // a worker thread writes the sinks
};

void init_logging(const LogOptions& options);

// The logger of one module target; made on first use with the filter's level for the target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace common
