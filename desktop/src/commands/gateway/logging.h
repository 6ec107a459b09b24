#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::gateway {

// The application log of the agent gateway's supervision.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kCommandsLogTarget);
}

}  // namespace commands::gateway
