// The Markdown mirror of the memory store in the agent's workspace, which is how the agent
// reads the store.
#pragma once

#include <filesystem>
#include <string>

#include "commands/memory/sqlite_db.h"
#include "common/result.h"

namespace commands::memory {

// "<workspace>/memory/quenmarle-memory.md".
std::filesystem::path memory_export_path();

// The whole file's text from the store's rows; the count of items through `items`.
common::Result<std::string> render_memory_markdown(Database& db, std::size_t& items);

// Rewrites the file whole; failures go to the log only.
void sync_memory_to_workspace();

}  // namespace commands::memory
