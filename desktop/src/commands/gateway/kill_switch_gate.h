// In full agent mode no plugin asks the policy service, so the kill switch holds only while
// the gateway does not run: every start of it asks here first.
#pragma once

#include <optional>

#include "common/result.h"

namespace commands::gateway {

// Fine in guarded mode; in full agent mode only when the service answers that the kill switch
// is off. An unreadable answer refuses too: the switch may be on.
common::Status kill_switch_allows_start();

// Whether the service says the kill switch is on; nothing when it does not say.
std::optional<bool> kill_switch_on();

}  // namespace commands::gateway
