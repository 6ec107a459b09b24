// The enforcement checks the app itself made. The agent can send the check's command too, and
// the service denies it the same way: only a check whose nonce the app recorded is the app's.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace commands::gateway {

// Recorded before the check is sent, so its audit entry never exists without the record. Keeps
// the newest 500.
common::Status remember_own_check(const std::string& nonce);

// The nonces of the checks the app made, oldest first; empty when none can be read.
std::vector<std::string> own_check_nonces();

}  // namespace commands::gateway
