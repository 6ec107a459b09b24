#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "common/result.h"

namespace common {

struct LogOptions {
  // "info,velmoran_core=debug": an overall level, then target=level pairs; a target covers
  // every target it is a prefix of.
  std::string default_filter = "info";
  // Environment variable that replaces the default filter when set and well-formed.
  std::string env_var;
  // A file per day: "app.log" is written as "app.log.YYYY-MM-DD".
  std::optional<std::filesystem::path> daily_file;
  bool stdout_sink = true;
  bool async = false;  // a worker thread writes the sinks
};

// Fails when the daily file cannot be opened; the other sinks are set up all the same.
common::Status init_logging(const LogOptions& options);

// The logger of one module target; made on first use with the filter's level for the target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace common
