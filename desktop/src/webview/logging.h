#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/log.h"

namespace shell {

// The application log of the web-view shell and its backends.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger("dravimor_velmoran_app_lib");
}

}  // namespace shell
