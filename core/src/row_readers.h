// Lenient conversions of stored column texts, shared by the record readers.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/time.h"

namespace velmoran::core {

// Unparseable text gives the current time.
common::TimePoint time_or_now(const std::string& text);
// Unparseable text gives JSON null.
common::Json json_or_null(const std::string& text);

}  // namespace velmoran::core
