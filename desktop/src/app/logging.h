#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace app {

// The application log of the entry, the window hooks and the composition root.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kAppLogTarget);
}

}  // namespace app
