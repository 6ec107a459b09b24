// The enforcement checks the app itself made. The agent can send the check's command too, and
// the service denies it the same way, even with a nonce it read after the app's check: only the
// one audit entry the app's proof saw is the app's.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace commands::gateway {

struct OwnCheck {
  std::string nonce;
  std::string entry_id;  // the audit entry's id
};

// Recorded before the check is sent, so its audit entry never exists without the record. Keeps
// the newest 500.
common::Status remember_own_check(const std::string& nonce);

// Ties a recorded nonce to the audit entry the service confirmed for it.
common::Status bind_own_check(const std::string& nonce, const std::string& entry_id);

// The checks tied to their entry, oldest first. A nonce never tied (an older record, or a proof
// that was not confirmed) marks no entry: any entry with it may be the agent's replay.
common::Result<std::vector<OwnCheck>> own_checks();

}  // namespace commands::gateway
