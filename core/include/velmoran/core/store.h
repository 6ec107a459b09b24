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
  friend common::Result<PolicyDb> open_database(const std::filesystem::path&);
  std::unique_ptr<Impl> impl_;
};

// Creates the parent folders and the file, sets WAL mode (synchronous stays FULL), a 5000 ms
// busy time-out and runs the idempotent schema script.
common::Result<PolicyDb> open_database(const std::filesystem::path& path);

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
