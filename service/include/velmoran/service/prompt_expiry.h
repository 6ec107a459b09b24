// Marks prompts that nobody answered in time as denied with the scope "timeout".
#pragma once

#include <string>
#include <vector>

#include "common/time.h"
#include "velmoran/core/store.h"

namespace velmoran::service {

// One pass at `now`: relabels the audit entries of the expired prompts, denies them and
// returns their ids (empty when none, or when the store could not be used).
std::vector<std::string> expire_prompts_once(core::PolicyDb& db, common::TimePoint now);

}  // namespace velmoran::service
