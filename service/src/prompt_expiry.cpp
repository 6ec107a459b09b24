#include "velmoran/service/prompt_expiry.h"

#include <sqlite3.h>

#include <memory>

#include "common/log.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/store.h"

namespace velmoran::service {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Stmt(raw);
}

std::vector<std::string> column_texts(sqlite3* db, const char* sql, const std::string& now) {
  std::vector<std::string> out;
  auto stmt = prepare(db, sql);
  if (!stmt) return out;
  sqlite3_bind_text(stmt.get(), 1, now.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    auto* text = sqlite3_column_text(stmt.get(), 0);
    if (text) out.emplace_back(reinterpret_cast<const char*>(text));
  }
  return out;
}

}  // namespace

std::vector<std::string> expire_prompts_once(const std::filesystem::path& db_path,
                                             common::TimePoint now_point) {
  auto db = core::open_database(db_path);
  if (!db) return {};
  const std::string now = core::to_rfc3339(now_point);
  sqlite3* h = db->handle();

  for (const auto& correlation : column_texts(
           h,
           "SELECT correlation_id FROM prompts WHERE decision IS NULL AND expires_at <= ?1 AND "
           "correlation_id IS NOT NULL",
           now)) {
    (void)core::set_prompt_audit_decision(*db, correlation, core::AuditDecision::PromptExpired);
  }
  // RETURNING gives exactly the rows this pass denied, so only their waiters are told.
  auto update = prepare(h,
                        "UPDATE prompts SET decision = 'deny', decided_at = ?1, decision_scope = "
                        "'timeout' WHERE decision IS NULL AND expires_at <= ?2 RETURNING id");
  if (!update) return {};
  sqlite3_bind_text(update.get(), 1, now.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(update.get(), 2, now.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> ids;
  int rc;
  while ((rc = sqlite3_step(update.get())) == SQLITE_ROW) {
    auto* text = sqlite3_column_text(update.get(), 0);
    if (text) ids.emplace_back(reinterpret_cast<const char*>(text));
  }
  if (rc != SQLITE_DONE) return {};
  auto changed = ids.size();
  if (changed >= 1) {
    common::logger("velmoran_service")->warn("Auto-denied {} expired prompt(s)", changed);
  }
  return ids;
}

}  // namespace velmoran::service
