#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::desktop_integration {

// The application log of the desktop integration.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kAppLogTarget);
}

}  // namespace commands::desktop_integration
