// The user's memories: one SQLite table in "memory.db" in the app's data folder. Every
// operation opens its own connection; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/memory/sqlite_db.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::memory {

std::filesystem::path memory_db_path();

// Opens (and creates) the store with WAL, foreign keys and the schema.
common::Result<Database> open_memory_db();

// UTC RFC 3339 with "+00:00", the form every row's time stamps take.
std::string memory_timestamp();

struct MemoryQuery {
  std::optional<std::string> category;
  std::optional<std::string> search;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};

struct MemoryDraft {
  std::optional<std::string> id;
  std::string category;
  std::string title;
  std::string content;
  std::optional<std::string> source;
  std::optional<std::string> source_ref;
  std::optional<std::vector<std::string>> tags;
};

// Pinned first, then the most recently updated; each row a MemoryItem object.
common::Result<common::Json> memory_list(const MemoryQuery& query);
// {id, saved: true}; refreshes the workspace export.
common::Result<common::Json> memory_save(const MemoryDraft& draft);
// Whether a row was deleted / changed; the export is refreshed only then.
common::Result<bool> memory_delete(const std::string& id);
common::Result<bool> memory_pin(const std::string& id, bool pinned);

// Whether the store holds this block from the agent already (an import cut off after storing
// it reads it again).
common::Result<bool> has_agent_memory(Database& db, const std::string& category,
                                      const std::string& title, const std::string& content);

// One new row of source "agent" (the inbox import); SQLite's text on failure.
common::Status insert_agent_memory(Database& db, const std::string& id, const std::string& category,
                                   const std::string& title, const std::string& content,
                                   const std::optional<std::string>& source_ref,
                                   const std::vector<std::string>& tags,
                                   const std::string& timestamp);

}  // namespace commands::memory
