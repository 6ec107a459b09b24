// Whether the application, the running policy service and the agent platform agree on their
// versions, with one recommendation.
#pragma once

#include "common/json.h"

namespace commands::setup {

common::Json version_consistency_check();

}  // namespace commands::setup
