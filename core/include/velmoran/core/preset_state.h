// Which preset was applied last, and what it changed beyond its own rules: while Safe holds,
// the workspace is read-only, so the default rules that let the agent write and run there
// are switched off, and switched on again by the next preset.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

inline constexpr std::string_view kActivePresetSetting = "active_preset";
inline constexpr std::string_view kSafePreset = "safe";

// Records `preset` as applied and switches the default workspace write and exec rules off
// (Safe) or back on (any other preset; only those Safe itself switched off). One transaction.
common::Status record_applied_preset(PolicyDb& db, std::string_view preset);

// An enabled rule outside every preset that one of the applied preset's rules now overrules
// with another effect for the rule's own target, and the rule that decides there instead.
struct OutrankedRule {
  Rule rule;
  Rule by;
};
std::vector<OutrankedRule> rules_outranked_by(const std::vector<Rule>& rules,
                                              std::string_view preset_id_prefix);

// The allow grants that still let the agent write files or run commands, whatever the rules.
std::vector<Grant> grants_allowing_writes_or_exec(const std::vector<Grant>& grants);

}  // namespace velmoran::core
