#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace velmoran::core {

// Target of the evaluation and matching lines, so "why was this denied" can be read off one
// filter.
spdlog::logger& policy_log();

}  // namespace velmoran::core
