// Denies the prompts nobody answered in time.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

// In one transaction: relabels the audit entries of the prompts pending past their expiry at
// `now` as "prompt_expired", denies the prompts with the scope "timeout" and returns their ids.
common::Result<std::vector<std::string>> expire_pending_prompts(PolicyDb& db, TimePoint now);

}  // namespace velmoran::core
