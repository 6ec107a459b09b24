// What a connection read for evaluation, kept while the store's 'policy_generation' value
// (given a new random value by triggers on every rule, grant and setting write) stays the same.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoran/core/records.h"

namespace velmoran::core {

struct PolicyCache {
  std::string generation;  // the value the parts below were read at
  bool settings_loaded = false;
  std::optional<std::string> velmoran_mode, workspace_root, kill_switch, online_mode, active_preset;
  std::shared_ptr<const std::vector<Rule>> rules;
};

}  // namespace velmoran::core
