// Store connections for request work. Each thread keeps one connection per path and reuses it
// while the file at that path is still the one it opened. Once the store was pinned at start-up,
// a store deleted or replaced under the running service is refused (fail closed) until restart,
// never opened anew or written through a stale handle.
#pragma once

#include <string>

#include "common/result.h"
#include "velmoran/core/store.h"

namespace velmoran::service {

// Start-up, before any request: the file every later connection to `path` must find there.
void pin_store(const std::string& path, core::StoreFileId id);

// Valid until the calling thread's next call; use it only within the current piece of work.
common::Result<core::PolicyDb*> thread_store(const std::string& path);

}  // namespace velmoran::service
