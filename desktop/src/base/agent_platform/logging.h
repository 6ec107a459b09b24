#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/log.h"

namespace base {

// The application log's target for the commands of this subsystem.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger("dravimor_velmoran_app_lib::commands");
}

}  // namespace base
