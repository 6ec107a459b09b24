// An agent platform installation on this machine that the managed one could collide with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ports/port_tools.h"
#include "common/json.h"

namespace commands::setup {

struct ExistingInstallReport {
  bool found = false;
  std::vector<std::string> binary_paths;
  bool scheduled_task_found = false;
  std::optional<base::PortProcess> port_conflict;
  std::vector<std::string> state_dirs;
};
common::Json to_json(const ExistingInstallReport& report);

ExistingInstallReport detect_existing_dravimor();

}  // namespace commands::setup
