#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::providers {

// The application log of the model providers.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kCommandsLogTarget);
}

}  // namespace commands::providers
