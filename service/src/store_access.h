// Store connections for request work. Each store-pool thread keeps one connection per path and
// reuses it while the file at that path is still the one it opened; a moved or deleted store is
// opened anew (and its failure reported), never written through a stale handle.
#pragma once

#include <string>

#include "common/result.h"

namespace velmoran::core {
class PolicyDb;
}

namespace velmoran::service {

// Valid until the calling thread's next call; use it only within the current piece of work.
common::Result<core::PolicyDb*> thread_store(const std::string& path);

}  // namespace velmoran::service
