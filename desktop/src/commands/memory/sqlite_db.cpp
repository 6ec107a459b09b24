/*
 * Wraps SQLite's C calls in Database and Statement, whose deleters close the connection and
 * finalize each statement when they go out of scope. Failures become common::Error holding
 * SQLite's message. A Statement keeps the raw connection pointer to read that message, so it must
 * not outlive the Database that prepared it.
 */
#include "commands/memory/sqlite_db.h"

namespace commands::memory {

common::Result<Database> Database::open(const std::filesystem::path& path, int busy_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db;
  // The handle is owned even on failure, because SQLite can return one together with an error and
  // it still needs closing; with no handle the code's generic text is used.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return common::Error{text};
  }
  sqlite3_busy_timeout(raw, busy_ms);
  return db;
}

common::Status Database::exec(const std::string& sql) {
  char* message = nullptr;
  // SQLite allocates the message, and sqlite3_free releases it; freeing a null pointer does
  // nothing.
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : last_error();
    sqlite3_free(message);
    return common::Error{text};
  }
  return {};
}

common::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the size means the SQL need not end in a NUL; only its first statement is compiled.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return common::Error{last_error()};
  }
  return Statement(stmt, db_.get());
}

int Database::changes() const {
  return sqlite3_changes(db_.get());
}

std::string Database::last_error() const {
  return sqlite3_errmsg(db_.get());
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after binding.
  sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_.get(), index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_.get(), index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

common::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::Error{sqlite3_errmsg(db_)};
}

common::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

std::optional<std::string> Statement::text(int column) const {
  // Only real text is returned; an integer column reads as empty rather than converted, and an
  // empty value with a null pointer becomes "".
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  int size = sqlite3_column_bytes(stmt_.get(), column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_.get(), column);
}

}  // namespace commands::memory
