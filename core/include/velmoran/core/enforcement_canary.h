// The enforcement canary: an exec whose command is exactly the reserved form with a fresh nonce
// is denied in every mode whatever the rules say, so that the app can prove the plugin asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

inline constexpr std::string_view kCanaryProgram = "quenmarle-enforcement-canary";
inline constexpr std::string_view kCanaryRuleId = "enforcement-canary";
// Short enough to be read whole in the activity list.
inline constexpr std::string_view kCanaryRationale =
    "Quenmarle's safety check: always denied on purpose";

// 32 lower-case hex characters.
bool is_canary_nonce(std::string_view nonce);
// "<program> <nonce>"
std::string canary_command(std::string_view nonce);
// An exec whose "command" is exactly the reserved form.
bool is_enforcement_canary(const ActionRequest& request);

// The first audit entry that denied the canary with `nonce`: the nonce is the app's secret until
// its check reaches the service, so a later entry may be a replay by whoever saw it then.
// Nullopt when none did.
common::Result<std::optional<AuditEntry>> find_canary_decision(PolicyDb& db,
                                                               std::string_view nonce);

}  // namespace velmoran::core
