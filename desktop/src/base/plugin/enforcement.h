// Whether enforcement is active: plugin files in place, plugin enabled, service healthy.
#pragma once

#include <optional>
#include <string>

#include "base/events.h"

namespace base {

// Emits "enforcement-status" with the outcome.
EnforcementStatus verify_enforcement(app::App& app);
EnforcementStatus verify_velmoran_loaded();

}  // namespace base
