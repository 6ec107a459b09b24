#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::backup {

// The application log of backups and their restores.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kAppLogTarget);
}

}  // namespace commands::backup
