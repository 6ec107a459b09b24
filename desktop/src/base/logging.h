#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "common/log.h"

namespace base {

// The application log's targets as its lines show them (users and tests read them): the
// application's own, and the one of the native commands and the clients they share.
inline constexpr const char* kAppLogTarget = "dravimor_velmoran_app_lib";
inline constexpr const char* kCommandsLogTarget = "dravimor_velmoran_app_lib::commands";

// The log of the shared clients.
inline std::shared_ptr<spdlog::logger> log() {
  return common::logger(kCommandsLogTarget);
}

}  // namespace base
