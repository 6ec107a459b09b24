// The decision routine: built-in protections, workspace, always-allow classes, kill switch,
// online mode, grants, then rules by precedence; default deny.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "velmoran/core/records.h"
#include "velmoran/core/service_files.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

const std::array<std::string_view, 4>& immutable_patterns();
// glob_match of one of immutable_patterns() against a lower-cased "/"-separated path.
bool matches_immutable_pattern(std::string_view pattern, std::string_view lowered_path);
inline constexpr std::string_view kReadOnlyPattern = "**/TAMSK.MD";
inline constexpr std::string_view kProtectedWorkspaceDir = ".dravimor";

// Reads only what the steps reached need; a store error ends it with no decision. `own` are
// the service's own files, denied to every action in every mode.
common::Result<PolicyDecision> evaluate_policy(PolicyDb& db, const ActionRequest& request,
                                               const ServiceFiles& own);

// The folders that hold the immutable files: the agent's home ("DravimorVelmoran/dravimor"
// under roaming app data) and the app's logs beside it, in normal form.
std::vector<std::string> agent_guarded_folders();

// Roaming app data + "DravimorVelmoran/dravimor/workspace" (created), in normal form.
std::string computed_workspace_root();

}  // namespace velmoran::core
