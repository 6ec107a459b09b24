#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "base/logging.h"
#include "common/log.h"

namespace commands::setup {

// The application log of setup, installation and updates.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(base::kCommandsLogTarget);
}

}  // namespace commands::setup
