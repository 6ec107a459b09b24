// Whether enforcement is active: plugin files in place, plugin enabled, service healthy.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace app {
class App;
}

namespace base {

struct EnforcementStatus {
  bool active = false;
  std::optional<std::string> error;
};
common::Json to_json(const EnforcementStatus& status);

// Emits "enforcement-status" with the outcome.
EnforcementStatus verify_enforcement(app::App& app);
EnforcementStatus verify_velmoran_loaded();

}  // namespace base
