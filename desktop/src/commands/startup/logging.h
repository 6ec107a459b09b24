#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::startup {

// The application log of the start-up task.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kAppLogTarget);
}

}  // namespace commands::startup
