// The SQLite store: connection, schema, settings.
//
// One PolicyDb per piece of work (request, expiry tick); it is not shared between threads.
// Every operation takes it first and returns its result or the store's error message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "velmoran/core/records.h"

struct sqlite3;

namespace velmoran::core {

enum class OpenMode {
  // Creates the parent folders and the file (owner-only, as is an existing one made), sets WAL
  // mode and runs the idempotent schema script: once per process, at start-up.
  CreateAndMigrate,
  // The store must exist already; nothing is created or migrated.
  Existing,
};

class PolicyDb {
 public:
  PolicyDb(PolicyDb&&) noexcept;
  PolicyDb& operator=(PolicyDb&&) noexcept;
  PolicyDb(const PolicyDb&) = delete;
  PolicyDb& operator=(const PolicyDb&) = delete;
  ~PolicyDb();

  sqlite3* handle() const;
  const std::filesystem::path& path() const;

  struct Impl;  // statement cache and helpers, private to the library
  Impl& impl() { return *impl_; }

 private:
  explicit PolicyDb(std::unique_ptr<Impl> impl);
  // Internal (sqlite_stmt.h): `vfs` null for the default one.
  friend common::Result<PolicyDb> open_connection(const std::filesystem::path&, OpenMode,
                                                  const char* vfs);
  std::unique_ptr<Impl> impl_;
};

// Every connection gets synchronous=FULL and a 5000 ms busy time-out.
common::Result<PolicyDb> open_database(const std::filesystem::path& path,
                                       OpenMode mode = OpenMode::CreateAndMigrate);

// Which file a path names right now, to notice a store deleted or replaced under a running
// process.
struct StoreFileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const StoreFileId&, const StoreFileId&) = default;
};
std::optional<StoreFileId> store_file_id(const std::filesystem::path& path);
// The error every store user reports once the file at the path is not the one opened at start.
common::Error store_replaced_error(const std::filesystem::path& path);

// One transaction on the connection, rolled back unless committed.
class Transaction {
 public:
  enum class Kind { Read, Write };  // Write takes the write lock at once (BEGIN IMMEDIATE)
  static common::Result<Transaction> begin(PolicyDb& db, Kind kind);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  common::Status commit();

 private:
  explicit Transaction(PolicyDb& db) : db_(&db) {}
  PolicyDb* db_;
};

// The store's time text: "+00:00" offset, fraction of 0/3/6/9 digits.
std::string to_rfc3339(TimePoint t);

common::Result<std::optional<std::string>> load_setting(PolicyDb& db, std::string_view key);
common::Status store_setting(PolicyDb& db, std::string_view key, std::string_view value);
common::Result<bool> load_kill_switch(PolicyDb& db);
common::Status store_kill_switch(PolicyDb& db, bool enabled);
common::Result<OnlineMode> load_online_mode(PolicyDb& db);
common::Status store_online_mode(PolicyDb& db, OnlineMode mode);
common::Result<std::string> load_velmoran_mode(PolicyDb& db);
common::Status store_velmoran_mode(PolicyDb& db, std::string_view mode);

// Start-up normalisation of stored rule action-type aliases; returns changed-row count.
common::Result<std::uint64_t> normalize_action_types(PolicyDb& db);

}  // namespace velmoran::core
