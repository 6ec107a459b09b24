// Rule-level summary for an action type and subject (no targets, grants or protections).
#pragma once

#include <string_view>

#include "common/result.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

common::Result<EffectivePermissions> effective_permissions(PolicyDb& db, std::string_view subject,
                                                           ActionType action_type);

}  // namespace velmoran::core
