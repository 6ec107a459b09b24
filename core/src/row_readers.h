// Lenient conversions of stored column texts, shared by the record readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/time.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

// The typed readings of the kill-switch and online-mode settings (a missing row is nullopt).
bool kill_switch_from_setting(const std::optional<std::string>& value);
OnlineMode online_mode_from_setting(const std::optional<std::string>& value);

// list_rules that also tells whether the rules are a pure function of the stored rows (false
// when a time text did not parse and the current time stands in for it).
common::Result<std::vector<Rule>> list_rules(PolicyDb& db, bool& exact);

// Unparseable text gives the current time.
common::TimePoint time_or_now(std::string_view text);
// Unparseable text gives JSON null.
common::Json json_or_null(const std::string& text);

}  // namespace velmoran::core
