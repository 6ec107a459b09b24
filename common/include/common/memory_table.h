// The memory table, as both the policy service's store and the app's own memory store hold it.
#pragma once

namespace common {

inline constexpr const char* kMemoryTableSql = R"sql(
CREATE TABLE IF NOT EXISTS memory (
    id TEXT PRIMARY KEY,
    category TEXT NOT NULL DEFAULT 'notes',
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'user',
    source_ref TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    related_to TEXT NOT NULL DEFAULT '[]',
    previous_value TEXT,
    changed_at TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_category ON memory(category);
CREATE INDEX IF NOT EXISTS idx_memory_created ON memory(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_pinned ON memory(pinned DESC, updated_at DESC);
)sql";

}  // namespace common
