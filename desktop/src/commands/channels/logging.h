#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/log.h"

namespace channels {

// The application log of the channel and tool commands.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger("dravimor_velmoran_app_lib::commands::channels");
}

}  // namespace channels
