/*
 * Maps rules, grants, prompts and secrets between their structs and rows of the policy store.
 * Writers turn each field into text or integers and pass them through run, which prepares through
 * the connection cache, binds positionally and executes; found and done then reduce the
 * changed-row count to a bool or a status. Readers bind the current time where needed and collect
 * rows with per-table readers that take columns by fixed index, so each SELECT's column order must
 * match its reader. Unparseable timestamps and JSON in stored rows are softened rather than
 * failing the read.
 */
#include "velmoran/core/store_records.h"

#include "decoded_text_cache.h"
#include "prompt_rows.h"
#include "row_readers.h"
#include "sqlite_stmt.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

// A stored timestamp that does not parse reads as the current time rather than failing the row.
common::TimePoint time_or_now(std::string_view text) {
  auto t = common::parse_rfc3339(text);
  return t ? *t : common::now_utc();
}

// Text that does not parse as JSON, even leniently, becomes JSON null.
common::Json json_or_null(const std::string& text) {
  auto v = common::parse_lenient(text);
  return v ? std::move(*v) : common::Json(nullptr);
}

namespace {

// Columns follow the SELECT in list_active_grants: id, spec, decision, expires_at, remaining_uses,
// created_at.
common::Result<Grant> read_grant_row(const Stmt& s) {
  Grant g;
  auto id = s.text(0);
  if (!id) return id.error();
  g.id = std::move(*id);
  auto spec = s.text(1);
  if (!spec) return spec.error();
  g.rule_like_spec = json_or_null(*spec);
  auto decision = s.text(2);
  if (!decision) return decision.error();
  // Any decision text other than allow reads as Deny.
  g.decision = *decision == "allow" ? GrantDecision::Allow : GrantDecision::Deny;
  auto expires = s.optional_text(3);
  if (!expires) return expires.error();
  // A NULL expiry leaves expires_at empty; present but unparseable text becomes now.
  if (*expires) g.expires_at = time_or_now(**expires);
  auto uses = s.optional_int32(4);
  if (!uses) return uses.error();
  // NULL leaves remaining_uses empty; a value outside int32 range fails the row.
  g.remaining_uses = *uses;
  auto created = s.text(5);
  if (!created) return created.error();
  g.created_at = time_or_now(*created);
  return g;
}

common::Result<Prompt> read_prompt_row(const Stmt& s) {
  Prompt p;
  // Each pointer pairs with the column at the same position below, in kPromptColumns order:
  // request_json is column 2, action_type 3, created_at 5, expires_at 6.
  std::string* required[] = {&p.id, &p.request_json, &p.action_type, &p.created_at, &p.expires_at};
  const int required_cols[] = {0, 2, 3, 5, 6};
  for (int i = 0; i < 5; ++i) {
    auto t = s.text(required_cols[i]);
    if (!t) return t.error();
    *required[i] = std::move(*t);
  }
  std::optional<std::string>* optional[] = {&p.correlation_id, &p.subject, &p.decision,
                                            &p.decided_at, &p.decision_scope};
  // These columns may be NULL: correlation_id 1, subject 4, decision 7, decided_at 8,
  // decision_scope 9.
  const int optional_cols[] = {1, 4, 7, 8, 9};
  for (int i = 0; i < 5; ++i) {
    auto t = s.optional_text(optional_cols[i]);
    if (!t) return t.error();
    *optional[i] = std::move(*t);
  }
  return p;
}

common::Result<Secret> read_secret_row(const Stmt& s) {
  Secret sec;
  auto id = s.text(0);
  if (!id) return id.error();
  sec.id = std::move(*id);
  auto name = s.text(1);
  if (!name) return name.error();
  sec.name = std::move(*name);
  auto provider = s.text(2);
  if (!provider) return provider.error();
  // Any provider text other than keychain reads as EncryptedVault.
  sec.provider_type =
      *provider == "keychain" ? SecretProvider::Keychain : SecretProvider::EncryptedVault;
  auto metadata = s.text(3);
  if (!metadata) return metadata.error();
  sec.metadata = json_or_null(*metadata);
  auto created = s.text(4);
  if (!created) return created.error();
  sec.created_at = time_or_now(*created);
  auto updated = s.text(5);
  if (!updated) return updated.error();
  sec.updated_at = time_or_now(*updated);
  return sec;
}

// true when at least one row changed, so deleting or updating a missing id gives false.
common::Result<bool> found(common::Result<std::int64_t> changed) {
  if (!changed) return changed.error();
  return *changed > 0;
}

// One statement that returns no rows, prepared, bound and run: the number of rows it changed.
template <typename... Args>
common::Result<std::int64_t> run(PolicyDb& db, std::string_view sql, const Args&... args) {
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(args...); !st) return st.error();
  return stmt->execute();
}

common::Status done(common::Result<std::int64_t> changed) {
  if (!changed) return changed.error();
  return {};
}

std::string now_text() {
  return to_rfc3339(common::now_utc());
}

}  // namespace

// INSERT OR REPLACE deletes any row that conflicts on a unique key and inserts a new one, so every
// column is rewritten; enabled is stored as 1 or 0 and the spec and scope as JSON text.
common::Status upsert_rule(PolicyDb& db, const Rule& r) {
  return done(run(db,
                  "INSERT OR REPLACE INTO rules (id, enabled, effect, action_type, subject, "
                  "target_spec, scope, precedence, created_at, updated_at, notes) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                  r.id, std::int64_t{r.enabled ? 1 : 0}, to_text(r.effect), to_text(r.action_type),
                  r.subject, target_spec_to_json_text(r.target_spec), scope_to_json_text(r.scope),
                  std::int64_t{r.precedence}, to_rfc3339(r.created_at), to_rfc3339(r.updated_at),
                  r.notes));
}

common::Result<bool> delete_rule(PolicyDb& db, std::string_view id) {
  return found(run(db, "DELETE FROM rules WHERE id = ?1", id));
}

common::Result<bool> set_rule_enabled(PolicyDb& db, std::string_view id, bool enabled) {
  // Also stamps updated_at with the current time; false when no rule has that id.
  return found(run(db, "UPDATE rules SET enabled = ?1, updated_at = ?2 WHERE id = ?3",
                   std::int64_t{enabled ? 1 : 0}, now_text(), id));
}

common::Status insert_grant(PolicyDb& db, const Grant& g) {
  // A missing expiry or use limit binds as SQL NULL through the optional overloads.
  std::optional<std::string> expires;
  if (g.expires_at) expires = to_rfc3339(*g.expires_at);
  std::optional<std::int64_t> uses;
  if (g.remaining_uses) uses = *g.remaining_uses;
  return done(run(db,
                  "INSERT INTO grants (id, rule_like_spec, decision, expires_at, "
                  "remaining_uses, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  g.id, common::to_compact(g.rule_like_spec), to_text(g.decision), expires, uses,
                  to_rfc3339(g.created_at)));
}

common::Result<bool> delete_grant(PolicyDb& db, std::string_view id) {
  return found(run(db, "DELETE FROM grants WHERE id = ?1", id));
}

common::Result<std::vector<Grant>> list_active_grants(PolicyDb& db) {
  // Expiry is compared as text with now_text; both sides come from to_rfc3339 in UTC, and the
  // comparison relies on that shared form. Newest grants come first.
  auto stmt = prepare(db,
                      "SELECT id, rule_like_spec, decision, expires_at, remaining_uses, created_at "
                      "FROM grants WHERE (expires_at IS NULL OR expires_at > ?1) AND "
                      "(remaining_uses IS NULL OR remaining_uses > 0) ORDER BY created_at DESC");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(now_text()); !st) return st.error();
  return collect_rows<Grant>(*stmt, read_grant_row);
}

PromptRow prompt_row(const NewPrompt& p) {
  // The request is copied, and its params, identifiers and description are replaced by their
  // bounded or stored forms before it is turned into JSON.
  ActionRequest stored = p.request;
  stored.params = stored_request_form(p.request.params);
  for (auto* text : {&stored.request_id, &stored.tool_name}) *text = bounded_text(*text);
  for (auto* text : {&stored.correlation_id, &stored.subject, &stored.session_key}) {
    if (*text) **text = bounded_text(**text);
  }
  if (stored.description) *stored.description = stored_text_form(*stored.description);
  return PromptRow{p.id,
                   p.correlation_id,
                   action_request_to_json_text(stored),
                   std::string(to_text(p.action_type)),
                   p.subject,
                   to_rfc3339(p.created_at),
                   to_rfc3339(p.expires_at)};
}

common::Status insert_prompt_row(PolicyDb& db, const PromptRow& row) {
  // Borrowed binds without copying, so row's strings must outlive run; the caller holds row for
  // the whole call. Decision columns always start NULL.
  return done(run(db,
                  "INSERT INTO prompts (id, correlation_id, request_json, action_type, "
                  "subject, created_at, expires_at, decision, decided_at, decision_scope) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, NULL, NULL)",
                  Borrowed{row.id}, borrowed(row.correlation_id), Borrowed{row.request_json},
                  Borrowed{row.action_type}, borrowed(row.subject), Borrowed{row.created_at},
                  Borrowed{row.expires_at}));
}

common::Status insert_prompt(PolicyDb& db, const NewPrompt& p) {
  return insert_prompt_row(db, prompt_row(p));
}

namespace {
constexpr const char* kPromptColumns =
    "id, correlation_id, request_json, action_type, subject, created_at, expires_at, decision, "
    "decided_at, decision_scope";
}

common::Result<std::optional<Prompt>> get_prompt(PolicyDb& db, std::string_view id) {
  // Built once per process; the cache keys on this exact text, so every call reuses one prepared
  // statement.
  static const std::string sql =
      std::string("SELECT ") + kPromptColumns + " FROM prompts WHERE id = ?1";
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(id); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Prompt>{};
  auto p = read_prompt_row(*stmt);
  if (!p) return p.error();
  return std::optional<Prompt>(std::move(*p));
}

common::Result<bool> decide_prompt(PolicyDb& db, std::string_view id, std::string_view decision,
                                   std::string_view scope) {
  // Only an undecided prompt is updated, so the first decision wins; false means the id is absent
  // or already decided.
  return found(run(db,
                   "UPDATE prompts SET decision = ?1, decided_at = ?2, decision_scope = ?3 "
                   "WHERE id = ?4 AND decision IS NULL",
                   decision, now_text(), scope, id));
}

common::Result<std::vector<Prompt>> list_pending_prompts(PolicyDb& db) {
  // Pending means undecided and with expires_at after now, compared as text; oldest first.
  static const std::string sql = std::string("SELECT ") + kPromptColumns +
                                 " FROM prompts WHERE decision IS NULL AND expires_at > ?1 "
                                 "ORDER BY created_at ASC";
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(now_text()); !st) return st.error();
  return collect_rows<Prompt>(*stmt, read_prompt_row);
}

common::Result<std::vector<Secret>> list_secrets(PolicyDb& db) {
  auto stmt = prepare(db,
                      "SELECT id, name, provider_type, metadata_json, created_at, updated_at "
                      "FROM secrets ORDER BY name ASC");
  if (!stmt) return stmt.error();
  // Binding nothing still checks that the SQL has no parameters.
  if (auto st = stmt->bind(); !st) return st.error();
  return collect_rows<Secret>(*stmt, read_secret_row);
}

common::Status upsert_secret(PolicyDb& db, const Secret& s) {
  // Replaces the whole row on conflict, as upsert_rule does; metadata is stored as compact JSON.
  return done(run(db,
                  "INSERT OR REPLACE INTO secrets (id, name, provider_type, metadata_json, "
                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  s.id, s.name, to_text(s.provider_type), common::to_compact(s.metadata),
                  to_rfc3339(s.created_at), to_rfc3339(s.updated_at)));
}

common::Result<bool> delete_secret(PolicyDb& db, std::string_view id) {
  return found(run(db, "DELETE FROM secrets WHERE id = ?1", id));
}

}  // namespace velmoran::core
