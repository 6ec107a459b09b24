// A thin RAII layer over one SQLite connection and its prepared statements, for the memory
// store: bound parameters only, errors as the library's text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace commands::memory {

class Statement;

class Database {
 public:
  // Read-write, created when missing, with the busy time-out in milliseconds.
  static common::Result<Database> open(const std::filesystem::path& path, int busy_ms);

  // Runs a batch of statements; the error is SQLite's text.
  common::Status exec(const std::string& sql);
  common::Result<Statement> prepare(std::string_view sql);
  // Rows changed by the latest statement.
  int changes() const;
  std::string last_error() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

class Statement {
 public:
  // Binding never fails for the types used here; a failure shows at step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);

  // True with a row, false when done; the error is SQLite's text.
  common::Result<bool> step();
  // Steps to completion (for statements without rows).
  common::Status run();

  // A column as text, or nothing for NULL or a value that is not text.
  std::optional<std::string> text(int column) const;
  // A column as an integer, or nothing when it is not one.
  std::optional<std::int64_t> integer(int column) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  sqlite3* db_ = nullptr;
};

}  // namespace commands::memory
