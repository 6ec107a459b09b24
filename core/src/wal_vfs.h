// A shim over the default VFS for the audit writer's connection.
//
// SQLite writes each WAL frame as two writes (header, page). The shim gathers the contiguous
// writes of one commit and hands them to the default VFS as one write at the commit frame: the
// same bytes in the same order, before SQLite publishes the frames to readers, and a failed
// write fails that COMMIT. Every other file and call passes straight through.
//
// It also keeps a descriptor of its own on the WAL it opened, so the WAL can be fdatasync'd from
// another thread while the connection goes on writing, without looking the file up by name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "file_identity.h"

struct sqlite3;

namespace velmoran::core {

// The name to open a connection with; registered on first use.
const char* coalescing_vfs_name();

// A WAL file opened through the shim; it outlives the connection as long as it is held.
class WalHandle {
 public:
  WalHandle(int fd, std::string name);
  ~WalHandle();
  WalHandle(const WalHandle&) = delete;
  WalHandle& operator=(const WalHandle&) = delete;

  common::Status sync() const;  // fdatasync
  // Whether the file at the WAL's name is still this one.
  bool still_named() const;
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
  std::optional<FileIdentity> held_;  // the descriptor's file, which never changes
};

// The connection's WAL, when it is open and was opened through the shim. Call on the thread
// that uses the connection.
std::shared_ptr<const WalHandle> wal_handle(sqlite3* db);

}  // namespace velmoran::core
