/*
 * Opens and configures SQLite connections for the policy store and gives them a statement cache,
 * transactions, typed column reads and a small settings table. open_connection sets process-wide
 * SQLite options once, restricts file permissions, installs a busy handler tied to the
 * connection's Impl, and in create mode switches to WAL and runs the schema scripts. prepare hands
 * out Stmt wrappers over statements kept in Impl's cache, which the Impl destructor finalises
 * before closing the connection. Transaction issues BEGIN, COMMIT and ROLLBACK through that same
 * cache, and the settings helpers read and write key-value rows on top of it.
 */
#include "velmoran/core/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "file_identity.h"
#include "schema.h"
#include "sqlite_stmt.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

// Every cached statement is finalised before the close, because sqlite3_close_v2 keeps the
// connection alive until its last statement is gone.
PolicyDb::Impl::~Impl() {
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  if (db != nullptr) sqlite3_close_v2(db);
}

PolicyDb::PolicyDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PolicyDb::PolicyDb(PolicyDb&&) noexcept = default;
PolicyDb& PolicyDb::operator=(PolicyDb&&) noexcept = default;
PolicyDb::~PolicyDb() = default;

sqlite3* PolicyDb::handle() const {
  return impl_->db;
}
const std::filesystem::path& PolicyDb::path() const {
  return impl_->path;
}

// A cache hit returns the same sqlite3_stmt each time, so a Stmt for some SQL text must be
// finished and destroyed (which resets it) before that text is prepared again. A miss prepares
// with SQLITE_PREPARE_PERSISTENT, since the statement lives as long as the connection.
common::Result<Stmt> prepare(PolicyDb& db, std::string_view sql) {
  auto& impl = db.impl();
  auto it = impl.cache.find(sql);
  if (it != impl.cache.end()) return Stmt(impl.db, it->second);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(impl.db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // A failed prepare is not cached, so the next call with the same text tries again.
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return impl.error();
  }
  // The key is copied into a std::string; lookups take a string_view without allocating because
  // SqlHash and std::equal_to<> are transparent.
  impl.cache.emplace(std::string(sql), stmt);
  return Stmt(impl.db, stmt);
}

// sqlite3_exec runs each statement in sql in turn and stops at the first failure; its own message
// is preferred, falling back to the generic text for the result code, and the buffer is freed
// either way.
common::Status exec_batch(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    common::Error e{err != nullptr ? err : sqlite3_errstr(rc)};
    sqlite3_free(err);
    return e;
  }
  return {};
}

common::Status exec_batch(PolicyDb& db, const char* sql) {
  return exec_batch(db.handle(), sql);
}

common::Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error();
}

// Rows the statement yields are stepped over and discarded; the count comes from sqlite3_changes64
// on the connection once the statement is done.
common::Result<std::int64_t> Stmt::execute() {
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return static_cast<std::int64_t>(sqlite3_changes64(db_));
    if (rc != SQLITE_ROW) return error();
  }
}

// Type codes 1 to 5 are SQLite's INTEGER, FLOAT, TEXT, BLOB and NULL; anything else prints as ?.
// Example: an integer in column 2 named n read as text gives Invalid column type Integer at index:
// 2, name: n (wanted text).
common::Error Stmt::type_error(int col, std::string_view wanted) const {
  static constexpr const char* kTypes[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  int t = sqlite3_column_type(stmt_, col);
  const char* name = sqlite3_column_name(stmt_, col);
  return common::Error{"Invalid column type " + std::string(kTypes[t >= 1 && t <= 5 ? t : 0]) +
                       " at index: " + std::to_string(col) + ", name: " +
                       (name != nullptr ? name : "") + " (wanted " + std::string(wanted) + ")"};
}

common::Result<std::string_view> Stmt::view(int col) const {
  // NULL comes back as a null pointer; only then is the type asked for.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // A null pointer for a column that is not NULL means SQLite failed to produce the text, so the
  // connection's error is returned.
  if (p == nullptr) {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return type_error(col, "text");
    return error();
  }
  const int type = sqlite3_column_type(stmt_, col);
  // Numbers are refused rather than converted to text; blobs pass and come back as their bytes.
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return type_error(col, "text");
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

common::Result<std::string> Stmt::text(int col) const {
  auto v = view(col);
  if (!v) return v.error();
  return std::string(*v);
}

common::Result<std::optional<std::string>> Stmt::optional_text(int col) const {
  // NULL is checked first because text would report it as a type error.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

common::Result<std::int64_t> Stmt::int64(int col) const {
  // Only a stored INTEGER passes; a REAL or numeric text is a type error, never converted.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col, "integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

common::Result<std::optional<std::int64_t>> Stmt::optional_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = int64(col);
  if (!v) return v.error();
  return std::optional<std::int64_t>(*v);
}

common::Result<std::int32_t> Stmt::int32(int col) const {
  auto v = int64(col);
  if (!v) return v.error();
  // Example: 3000000000 is above INT32_MAX (2147483647) and gives an out-of-range error instead of
  // a truncated value.
  if (*v < INT32_MIN || *v > INT32_MAX) {
    return common::Error{"Integer " + std::to_string(*v) + " out of range at index " +
                         std::to_string(col)};
  }
  return static_cast<std::int32_t>(*v);
}

common::Result<std::optional<std::int32_t>> Stmt::optional_int32(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int32_t>{};
  auto v = int32(col);
  if (!v) return v.error();
  return std::optional<std::int32_t>(*v);
}

namespace {

// Memory statistics cost a global mutex on every allocation; nothing reads them. Must run
// before SQLite initialises, so every connection is opened after it.
void init_sqlite_once() {
  // call_once runs the configuration once per process, even when several threads open connections
  // at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

// The store holds every request the agent made: owner-only, also when it already existed.
common::Status make_owner_only(const std::filesystem::path& path) {
  const std::string native = path.string();
  int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP) fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return common::Error{"opening database at " + native + ": " + std::strerror(errno)};
  }
  // errno is saved before close, which may change it, so the reported cause is the fchmod one;
  // fchmod also narrows a file that already existed with wider permissions, which the mode passed
  // to open does not.
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return common::Error{"restricting " + native + ": " + std::strerror(err)};
  // The WAL and shared-memory side files are narrowed too when present; ENOENT is ignored because
  // they appear only once WAL has been used.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = native + suffix;
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
      return common::Error{"restricting " + side + ": " + std::strerror(errno)};
    }
  }
  return {};
}

// SQLite's own busy handler sleeps 1, 2, 5 and up to 100 ms between tries, far longer than
// another connection holds the write lock (one commit), so a prompt stored beside the audit
// writer stalled every decision queued behind it. Short, growing waits; the same 5 s bound.
int wait_for_lock(void* arg, int tries) {
  // tries restarts at 0 for each new wait, which stamps busy_since. The sleep is 50 µs shifted
  // left by at most 5: 50, 100, 200, 400, 800, then 1600 µs for every later try. Returning 0 makes
  // SQLite give up with SQLITE_BUSY.
  auto* impl = static_cast<PolicyDb::Impl*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) impl->busy_since = now;
  if (now - impl->busy_since >= std::chrono::seconds(5)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(50 << std::min(tries, 5)));
  return 1;
}
}  // namespace

common::Result<PolicyDb> open_connection(const std::filesystem::path& path, OpenMode mode,
                                         const char* vfs) {
  init_sqlite_once();
  const std::string native = path.string();
  // A NUL inside the path would cut c_str short and name a different file, so such a path is
  // rejected.
  if (native.find('\0') != std::string::npos) {
    return common::Error{"opening database at " + native + ": path contains a NUL character"};
  }
  // NOMUTEX drops SQLite's per-connection locking, so one connection must not be used from two
  // threads at once; URI lets the path carry file: options.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::CreateAndMigrate) {
    const auto parent = path.parent_path();
    // create_directories succeeds when the directory already exists, so only a real failure is
    // reported.
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        return common::Error{"creating db directory: " + parent.string() + ": " + ec.message()};
      }
    }
    // The file is created owner-only before SQLite opens it, so SQLite never creates it with its
    // default mode.
    if (auto st = make_owner_only(path); !st) return st.error();
    flags |= SQLITE_OPEN_CREATE;
  }
  auto impl = std::make_unique<PolicyDb::Impl>();
  impl->path = path;
  // On failure SQLite may still hand back a handle carrying the message; it is read here and
  // closed by the Impl destructor when impl goes out of scope.
  int rc = sqlite3_open_v2(native.c_str(), &impl->db, flags, vfs);
  if (rc != SQLITE_OK) {
    std::string cause = impl->db != nullptr ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    return common::Error{"opening database at " + native + ": " + cause};
  }
  sqlite3_extended_result_codes(impl->db, 1);
  // The handler keeps a raw pointer to Impl; it stays valid because Impl is heap-allocated and
  // only its unique_ptr moves into PolicyDb.
  sqlite3_busy_handler(impl->db, &wait_for_lock, impl.get());
  // WAL alone would allow NORMAL; every commit must survive a power cut.
  if (auto st = exec_batch(impl->db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;"); !st) {
    return common::Error{"opening database at " + native + ": " + st.error().message};
  }
  if (mode == OpenMode::CreateAndMigrate) {
    // WAL mode is recorded in the database file, so only create-mode opens set it.
    if (auto st = exec_batch(impl->db, "PRAGMA journal_mode=WAL;"); !st) return st.error();
    // Every schema script runs on each create-mode open, in order, stopping at the first failure.
    for (const char* script : kSchemaScripts) {
      if (auto st = exec_batch(impl->db, script); !st) {
        return common::caused_by("running migration 001", st.error());
      }
    }
  }
  return PolicyDb(std::move(impl));
}

common::Result<PolicyDb> open_database(const std::filesystem::path& path, OpenMode mode) {
  return open_connection(path, mode, nullptr);
}

// Identifies the file by device and inode, so a later call can tell whether the path now names a
// different file; nullopt when file_identity fails.
std::optional<StoreFileId> store_file_id(const std::filesystem::path& path) {
  const auto id = file_identity(AT_FDCWD, path.c_str());
  if (!id) return std::nullopt;
  return StoreFileId{id->dev, id->ino};
}

common::Error store_replaced_error(const std::filesystem::path& path) {
  return common::Error{"the store file " + path.string() +
                       " was deleted or replaced while the service was running; decisions are "
                       "refused until the service is restarted"};
}

common::Result<Transaction> Transaction::begin(PolicyDb& db, Kind kind) {
  // BEGIN IMMEDIATE takes the write lock at the start, so a writer waits in the busy handler here
  // rather than failing later when it upgrades the lock; plain BEGIN defers locking to the first
  // read.
  auto stmt = prepare(db, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!stmt) return stmt.error();
  if (auto done = stmt->execute(); !done) return done.error();
  return Transaction(db);
}

// The moved-from object's db_ becomes null, so only one of the two ever commits or rolls back.
Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A transaction that was never committed is rolled back; errors are ignored because a destructor
  // cannot report them.
  if (db_ == nullptr) return;
  if (auto stmt = prepare(*db_, "ROLLBACK")) (void)stmt->execute();
}

common::Status Transaction::commit() {
  // db_ is cleared first so the destructor never issues a second COMMIT or ROLLBACK, whatever
  // happens below.
  PolicyDb* db = std::exchange(db_, nullptr);
  auto stmt = prepare(*db, "COMMIT");
  if (!stmt) return stmt.error();
  auto done = stmt->execute();
  if (!done) {
    // A failed COMMIT can leave the transaction open; it must not stay so.
    if (sqlite3_get_autocommit(db->handle()) == 0) {
      if (auto rollback = prepare(*db, "ROLLBACK")) (void)rollback->execute();
    }
    return done.error();
  }
  return {};
}

std::string to_rfc3339(TimePoint t) {
  return common::to_rfc3339(t, common::Offset::PlusZero);
}

common::Result<std::optional<std::string>> load_setting(PolicyDb& db, std::string_view key) {
  auto stmt = prepare(db, "SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(key); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->text(0);
  if (!value) return value.error();
  return std::optional<std::string>(std::move(*value));
}

common::Status store_setting(PolicyDb& db, std::string_view key, std::string_view value) {
  auto stmt =
      prepare(db, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(key, value, to_rfc3339(common::now_utc())); !st) return st;
  auto changed = stmt->execute();
  if (!changed) return changed.error();
  return {};
}

// Only the exact text true turns it on; a missing row, false or any other text leaves it off.
bool kill_switch_from_setting(const std::optional<std::string>& value) {
  return value && *value == "true";
}

OnlineMode online_mode_from_setting(const std::optional<std::string>& value) {
  // A missing row means Offline; present text goes through parse_online_mode.
  return value ? parse_online_mode(*value) : OnlineMode::Offline;
}

common::Result<bool> load_kill_switch(PolicyDb& db) {
  auto v = load_setting(db, "kill_switch_enabled");
  if (!v) return v.error();
  return kill_switch_from_setting(*v);
}

common::Status store_kill_switch(PolicyDb& db, bool enabled) {
  return store_setting(db, "kill_switch_enabled", enabled ? "true" : "false");
}

common::Result<OnlineMode> load_online_mode(PolicyDb& db) {
  auto v = load_setting(db, "online_mode");
  if (!v) return v.error();
  return online_mode_from_setting(*v);
}

common::Status store_online_mode(PolicyDb& db, OnlineMode mode) {
  return store_setting(db, "online_mode", to_text(mode));
}

common::Result<std::string> load_velmoran_mode(PolicyDb& db) {
  auto v = load_setting(db, "velmoran_mode");
  if (!v) return v.error();
  // A missing row reads as velmoran.
  return v->value_or("velmoran");
}

common::Status store_velmoran_mode(PolicyDb& db, std::string_view mode) {
  return store_setting(db, "velmoran_mode", mode);
}

// Rewrites alias action_type names to their targets and empty pattern strings in stored specs to
// JSON null, returning how many rows changed.
common::Result<std::uint64_t> normalize_action_types(PolicyDb& db) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"write", "fs_write"},    {"read", "fs_read"},         {"delete", "exec"},
      {"rename", "exec"},       {"mkdir", "fs_write"},       {"execute", "exec"},
      {"shell", "exec"},        {"network", "net_connect"},  {"net", "net_connect"},
      {"spawn", "agent_spawn"}, {"config", "config_change"}, {"secrets", "secrets_use"},
  };
  const std::string now = to_rfc3339(common::now_utc());
  std::uint64_t total = 0;
  // Matching ignores the case of the stored value: a rule with action_type Shell becomes exec.
  // Each pass prepares the same text, so the cached statement is reused after the previous pass's
  // Stmt has reset it.
  for (const auto& [alias, target] : kAliases) {
    auto stmt = prepare(
        db, "UPDATE rules SET action_type = ?1, updated_at = ?2 WHERE LOWER(action_type) = ?3");
    if (!stmt) return stmt.error();
    if (auto st = stmt->bind(target, now, alias); !st) return st.error();
    auto changed = stmt->execute();
    if (!changed) return changed.error();
    total += static_cast<std::uint64_t>(*changed);
  }
  // Example: a target_spec holding "path_glob":"" becomes "path_glob":null; the LIKE filter limits
  // the rewrite to specs where an empty string is followed by a comma or a closing brace.
  auto stmt = prepare(db,
                      "UPDATE rules SET target_spec = REPLACE(REPLACE(REPLACE(target_spec, "
                      "'\"path_glob\":\"\"', '\"path_glob\":null'), "
                      "'\"host_pattern\":\"\"', '\"host_pattern\":null'), "
                      "'\"cmd_pattern\":\"\"', '\"cmd_pattern\":null') "
                      "WHERE target_spec LIKE '%\"\",%' OR target_spec LIKE '%\"\"}%'");
  // This rewrite's count is added only when it prepares and runs; otherwise total holds just the
  // alias updates.
  if (stmt) {
    if (auto changed = stmt->execute()) total += static_cast<std::uint64_t>(*changed);
  }
  return total;
}

}  // namespace velmoran::core
