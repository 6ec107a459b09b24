#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::security {

// The application log of rules, health, fix and audit.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kCommandsLogTarget);
}

}  // namespace commands::security
