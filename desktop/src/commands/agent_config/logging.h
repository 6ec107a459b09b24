#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::agent_config {

// The application log of the agent configuration commands.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kCommandsLogTarget);
}

}  // namespace commands::agent_config
