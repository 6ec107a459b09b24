// Thin RAII layer over SQLite statements: a per-connection cache of prepared statements,
// positional binding with a parameter-count check, and typed column reads.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "policy_cache.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

struct SqlHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct PolicyDb::Impl {
  sqlite3* db = nullptr;
  std::filesystem::path path;
  // Prepared statements by SQL text, for the connection's life; SQLite itself prepares one
  // again after a schema change, so nothing here goes stale.
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> cache;
  PolicyCache policy;
  std::chrono::steady_clock::time_point busy_since;  // the current wait for a lock began

  ~Impl();
  common::Error error() const { return common::Error{sqlite3_errmsg(db)}; }
};

// Text bound without a copy: it must outlive the statement's run (its reset drops the binding).
struct Borrowed {
  std::string_view text;
};
inline std::optional<Borrowed> borrowed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Borrowed{*text};
}

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  // Binds every value in order to ?1..?N; N must be the statement's parameter count.
  template <typename... Args>
  common::Status bind(const Args&... args) {
    const int expected = sqlite3_bind_parameter_count(stmt_);
    if (static_cast<int>(sizeof...(Args)) != expected) {
      return common::Error{"Wrong number of parameters passed to query. Got " +
                           std::to_string(sizeof...(Args)) + ", needed " +
                           std::to_string(expected)};
    }
    int index = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bind_one(++index, args) : rc), ...);
    if (rc != SQLITE_OK) return error();
    return {};
  }

  // Binds the values in order to ?first.., for a statement that takes several rows of values.
  template <typename... Args>
  common::Status bind_at(int first, const Args&... args) {
    int index = first - 1;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bind_one(++index, args) : rc), ...);
    if (rc != SQLITE_OK) return error();
    return {};
  }

  // true: a row is ready; false: done.
  common::Result<bool> step();
  // Runs to completion; the number of rows changed.
  common::Result<std::int64_t> execute();

  common::Result<std::string> text(int col) const;
  // The column's text without a copy; valid until the next step or reset.
  common::Result<std::string_view> view(int col) const;
  common::Result<std::optional<std::string>> optional_text(int col) const;
  common::Result<std::int64_t> int64(int col) const;
  common::Result<std::optional<std::int64_t>> optional_int64(int col) const;
  common::Result<std::int32_t> int32(int col) const;
  common::Result<std::optional<std::int32_t>> optional_int32(int col) const;

  common::Error error() const { return common::Error{sqlite3_errmsg(db_)}; }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  int bind_one(int i, std::string_view v) {
    return sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  int bind_one(int i, Borrowed v) {
    return sqlite3_bind_text(stmt_, i, v.text.data(), static_cast<int>(v.text.size()),
                             SQLITE_STATIC);
  }
  int bind_one(int i, const std::string& v) { return bind_one(i, std::string_view(v)); }
  int bind_one(int i, const char* v) { return bind_one(i, std::string_view(v)); }
  int bind_one(int i, std::int64_t v) { return sqlite3_bind_int64(stmt_, i, v); }
  int bind_one(int i, int v) { return sqlite3_bind_int64(stmt_, i, v); }
  int bind_one(int i, std::nullopt_t) { return sqlite3_bind_null(stmt_, i); }
  template <typename T>
  int bind_one(int i, const std::optional<T>& v) {
    return v ? bind_one(i, *v) : sqlite3_bind_null(stmt_, i);
  }

  common::Error type_error(int col, std::string_view wanted) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

common::Result<PolicyDb> open_connection(const std::filesystem::path& path, OpenMode mode,
                                         const char* vfs);

// Prepared through the connection's cache.
common::Result<Stmt> prepare(PolicyDb& db, std::string_view sql);
// Runs a batch of statements without results.
common::Status exec_batch(PolicyDb& db, const char* sql);
common::Status exec_batch(sqlite3* db, const char* sql);

// Reads the rows one at a time with `read` and hands each to `visit`, which returns false to
// stop early; the first failing row fails the whole read.
template <typename T, typename F, typename V>
common::Status for_each_row(Stmt& stmt, F&& read, V&& visit) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return more.error();
    if (!*more) return {};
    common::Result<T> row = read(stmt);
    if (!row) return row.error();
    if (!visit(std::move(*row))) return {};
  }
}

// Reads every row with `read`; the first failing row fails the whole read.
template <typename T, typename F>
common::Result<std::vector<T>> collect_rows(Stmt& stmt, F&& read) {
  std::vector<T> rows;
  auto st = for_each_row<T>(stmt, std::forward<F>(read), [&rows](T row) {
    rows.push_back(std::move(row));
    return true;
  });
  if (!st) return st.error();
  return rows;
}

}  // namespace velmoran::core
