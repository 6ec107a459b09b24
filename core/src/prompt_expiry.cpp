/*
 * Times out pending prompts whose expiry has passed, all inside one write transaction. It reads
 * the correlation ids of due prompts and marks each one's audit entry as expired. It then sets
 * every due prompt to deny with scope 'timeout' and returns the ids the UPDATE reported. Any
 * failing step returns its error before the commit.
 */
#include "velmoran/core/prompt_expiry.h"

#include "sqlite_stmt.h"
#include "velmoran/core/audit.h"

namespace velmoran::core {

namespace {

common::Result<std::vector<std::string>> first_column(Stmt& stmt) {
  return collect_rows<std::string>(stmt, [](const Stmt& s) { return s.text(0); });
}

}  // namespace

common::Result<std::vector<std::string>> expire_pending_prompts(PolicyDb& db, TimePoint now) {
  // One text serves as both the cutoff and decided_at, so the selected rows and the updated rows
  // share one instant.
  const std::string at = to_rfc3339(now);
  auto tx = Transaction::begin(db, Transaction::Kind::Write);
  if (!tx) return tx.error();
  // Must run before the UPDATE, which makes decision non-NULL and so takes those rows out of this
  // filter.
  auto due = prepare(db,
                     "SELECT correlation_id FROM prompts WHERE decision IS NULL AND "
                     "expires_at <= ?1 AND correlation_id IS NOT NULL");
  if (!due) return due.error();
  if (auto st = due->bind(at); !st) return st.error();
  auto correlations = first_column(*due);
  if (!correlations) return correlations.error();
  for (const auto& correlation : *correlations) {
    if (auto st = set_prompt_audit_decision(db, correlation, AuditDecision::PromptExpired); !st) {
      return st.error();
    }
  }
  // RETURNING gives exactly the rows this pass denied, so only their waiters are told.
  auto update = prepare(db,
                        "UPDATE prompts SET decision = 'deny', decided_at = ?1, decision_scope = "
                        "'timeout' WHERE decision IS NULL AND expires_at <= ?2 RETURNING id");
  if (!update) return update.error();
  if (auto st = update->bind(at, at); !st) return st.error();
  auto ids = first_column(*update);
  if (!ids) return ids.error();
  // Commits only after the returned ids are read, so the audit marks and the prompt updates are
  // committed together.
  if (auto st = tx->commit(); !st) return st.error();
  return ids;
}

}  // namespace velmoran::core
