// Group-committing audit appender, shared by all request threads of a process.
//
//   auto writer = std::make_shared<velmoran::core::AuditWriter>(db_path);
//   auto entry = writer->append(record);   // from any thread, any number at once
//
// Concurrent appends join a queue. The caller at the head of the queue becomes the leader:
// it takes every waiting record as one group, assigns seq and prev_hash in queue order,
// inserts them all in ONE immediate transaction (one fsync) and wakes the others. append()
// returns only after the caller's own entry is committed, or with the group's error (a
// failed group commits nothing). Entries from other connections (append_audit_entry) are
// serialised against the group by SQLite's write lock.
//
// The writer keeps its own connection to `db_path`, opened on first use and reopened after
// a failure. Once a commit leaves `checkpoint_frames` frames in the WAL, the leader checkpoints
// it (PASSIVE) after releasing its own group and before the next group starts, instead of
// inside that group's COMMIT.
// Not copyable or movable: share it by reference or shared_ptr.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/records.h"

namespace velmoran::core {

class AuditWriter {
 public:
  static constexpr int kDefaultCheckpointFrames = 1000;  // SQLite's own auto-checkpoint size

  explicit AuditWriter(std::filesystem::path db_path);
  AuditWriter(std::filesystem::path db_path, int checkpoint_frames);
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  common::Result<AuditEntry> append(AuditRecord record);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::core
