// Group-committing audit appender, shared by all request threads of a process.
//
//   auto writer = std::make_shared<velmoran::core::AuditWriter>(db_path);
//   writer->submit(record, [](auto entry) { ... });  // called once durable
//
// Records are redacted and serialised on the caller's thread, then queued. A writer thread
// takes every queued record as one group, assigns seq and prev_hash in queue order and
// inserts the group in ONE immediate transaction. The commit only writes the WAL; a second
// thread then flushes the WAL file (fdatasync) and only after that reports the entries, so
// a reported entry survives a crash or power loss exactly as with synchronous=FULL. While
// one group is being flushed the next is already being inserted, and one flush covers every
// group committed before it. A writer with nothing else queued and no flush running flushes
// its group itself. A caller that knows of no other record on its way (Caller::Alone) finding
// nothing queued, committing or flushing commits and flushes its record on its own thread: an
// idle service's record is spared the wake-ups of sleeping threads. A failed group
// commits nothing and every record in it gets the group's error. Another writer on the same store
// is serialised against the groups by SQLite's write lock.
//
// The writer keeps its own connection to `db_path`, opened at start and reopened after a
// failure, and writes only to the file that was at `db_path` when it was made: the flusher checks
// that the store and its WAL are still the files at their names before it reports a flush, and
// a store deleted or replaced since fails those records and every later one. Under load the
// writer thread never syncs, checkpoints or looks at the file system on the way of a commit. Its
// WAL writes go through a coalescing VFS (wal_vfs.h). Once a commit leaves `checkpoint_frames`
// frames in the WAL, a checkpointer thread copies it into the main file on its own connection.
// After each flush the newest entry is recorded in the head file beside the store (audit_head.h);
// at start the writer compares that file with the store and keeps what it finds wrong. A WAL that
// cannot be flushed, or whose name no longer leads to it, makes the writer move what it committed
// into the main file (a full checkpoint, then a flush of that file) and refuse every later record.
// What it committed is in the chain either way, so it is reported as stored even when the move
// fails (that is logged): what is answered is always what is stored. stop() (also run by the
// destructor) reports every queued record and joins the threads; records submitted after it fail at
// once. Not copyable or movable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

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

  using Done = std::function<void(common::Result<AuditEntry>)>;

  // Whether the caller knows of other records on their way. Under load a caller that commits
  // its own record holds its thread's other work back, and the writer groups better.
  enum class Caller { Busy, Alone };

  // `done` runs exactly once and must not block: on one of the writer's threads, or for a
  // Caller::Alone that found the writer idle, on the caller's thread before submit returns.
  void submit(AuditRecord record, Done done);
  // Also stores `prompt` in the entry's transaction: both are durable, or neither is stored.
  void submit(AuditRecord record, std::optional<NewPrompt> prompt, Done done,
              Caller caller = Caller::Busy);
  void stop();

  // For benchmarks: transactions committed and WAL flushes so far.
  struct Counts {
    std::uint64_t commits = 0;
    std::uint64_t flushes = 0;
  };
  Counts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::core
