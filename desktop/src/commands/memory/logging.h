#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::memory {

// The application log of memory and its files.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kAppLogTarget);
}

}  // namespace commands::memory
