#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/log.h"

namespace commands::setup {

// The application log's target for setup, installation and updates.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger("dravimor_velmoran_app_lib::commands");
}

}  // namespace commands::setup
