/*
 * Builds audit entries from records, links them into a hash chain and stores, verifies, lists and
 * relabels them. An entry is first filled by prepare_audit_entry; append_group then takes the
 * write lock, reads the current head, gives each entry in the group its seq, time, prev_hash and
 * entry_hash through chain_audit_entry, and inserts the rows and any prompt rows in one
 * transaction. verify_audit_chain recomputes each hash from the stored texts, starting after the
 * prefix a process-wide map (guarded by a mutex, keyed by store path) already records as intact.
 */
#include "velmoran/core/audit.h"

#include <array>
#include <limits>
#include <map>
#include <mutex>

#include "audit_internal.h"
#include "common/blake3.h"
#include "common/random.h"
#include "json_text.h"
#include "row_readers.h"
#include "sqlite_stmt.h"
#include "velmoran/core/audit_head.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

// The hash is the BLAKE3 digest of the input text in hex; any change to the text, even one byte of
// formatting, gives a different hash.
std::string hash_audit_entry(std::string_view hash_input) {
  return common::blake3_hex(hash_input);
}

// Keys are written in a fixed order, with seq as decimal digits. Reordering keys or changing how a
// value is written would make every stored entry_hash fail verification.
std::string hash_input_from_texts(std::string_view action_type, std::string_view decision,
                                  std::string_view id, std::string_view prev_hash,
                                  std::string_view rationale,
                                  const std::optional<std::string>& rule_id, std::int64_t seq,
                                  const std::optional<std::string>& subject, std::string_view ts) {
  // Written directly, keys already in byte order: the same text a sorted JSON object gives.
  std::string out;
  out.reserve(256 + rationale.size());
  out += "{\"action_type\":";
  json_text::append_string(out, action_type);
  out += ",\"decision\":";
  json_text::append_string(out, decision);
  out += ",\"id\":";
  json_text::append_string(out, id);
  out += ",\"prev_hash\":";
  json_text::append_string(out, prev_hash);
  out += ",\"rationale\":";
  json_text::append_string(out, rationale);
  out += ",\"rule_id\":";
  json_text::append_optional_string(out, rule_id);
  out += ",\"seq\":";
  out += std::to_string(seq);
  out += ",\"subject\":";
  json_text::append_optional_string(out, subject);
  out += ",\"ts\":";
  json_text::append_string(out, ts);
  out += '}';
  return out;
}

// Gives the same text chain_audit_entry hashes, taking ts through to_rfc3339, so an entry read
// back can be rehashed exactly.
std::string audit_hash_input(const AuditEntry& e) {
  return hash_input_from_texts(to_text(e.action_type), to_text(e.decision), e.id, e.prev_hash,
                               e.rationale, e.rule_id, e.seq, e.subject, to_rfc3339(e.ts));
}

// Leaves seq, ts, prev_hash and entry_hash unset: chain_audit_entry fills them later, under the
// write lock. An empty record id gets a fresh UUID. The compact request text is kept so insertion
// can bind it without rebuilding it.
PendingAudit prepare_audit_entry(const AuditRecord& record) {
  PendingAudit p;
  AuditEntry& e = p.entry;
  e.id = record.id.empty() ? common::uuid_v4() : record.id;
  e.correlation_id = record.correlation_id;
  e.subject = record.subject;
  e.action_type = record.action_type;
  e.request_json = stored_request_form(record.request);
  e.decision = record.decision;
  e.rule_id = record.rule_id;
  e.rationale = stored_text_form(record.rationale);
  p.request_text = common::to_compact(e.request_json);
  return p;
}

// ts_text is kept beside the entry so the text stored in the ts column is byte for byte the text
// that was hashed.
void chain_audit_entry(PendingAudit& pending, std::int64_t seq, std::string prev_hash) {
  AuditEntry& e = pending.entry;
  e.seq = seq;
  e.ts = common::now_utc();
  e.prev_hash = std::move(prev_hash);
  pending.ts_text = to_rfc3339(e.ts);
  e.entry_hash = hash_audit_entry(hash_input_from_texts(to_text(e.action_type), to_text(e.decision),
                                                        e.id, e.prev_hash, e.rationale, e.rule_id,
                                                        e.seq, e.subject, pending.ts_text));
}

namespace {

constexpr const char* kInsertAuditRow =
    "INSERT INTO audit_log (id, seq, ts, correlation_id, subject, action_type, request_json, "
    "decision, rule_id, rationale, result_json, prev_hash, entry_hash) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr int kAuditColumns = 13;

// A group goes in with few statements of many rows: SQLite copies every page a statement touches
// into its statement journal once per statement, which for one row per statement cost more than
// the inserts themselves. OR ROLLBACK: a failed row fails the whole group anyway.
constexpr std::array<int, 3> kRowsPerInsert = {32, 8, 1};

// The three texts are built once, on first use, for 32, 8 and 1 rows with 13 placeholders per row,
// so 8 rows give 104 placeholders. A row count not in kRowsPerInsert gets the last text, the
// one-row statement.
const std::string& group_insert_sql(int rows) {
  static const std::array<std::string, kRowsPerInsert.size()> texts = [] {
    std::array<std::string, kRowsPerInsert.size()> out;
    for (std::size_t i = 0; i < kRowsPerInsert.size(); ++i) {
      std::string& sql = out[i];
      sql =
          "INSERT OR ROLLBACK INTO audit_log (id, seq, ts, correlation_id, subject, action_type, "
          "request_json, decision, rule_id, rationale, result_json, prev_hash, entry_hash) VALUES ";
      for (int r = 0; r < kRowsPerInsert[i]; ++r) {
        sql += r == 0 ? "(" : ",(";
        for (int c = 0; c < kAuditColumns; ++c) sql += c == 0 ? "?" : ",?";
        sql += ')';
      }
    }
    return out;
  }();
  for (std::size_t i = 0; i < kRowsPerInsert.size(); ++i) {
    if (kRowsPerInsert[i] == rows) return texts[i];
  }
  return texts.back();
}

// Every text is bound without a copy: the group outlives each statement.
common::Status insert_group_rows(PolicyDb& db, const std::vector<PendingAudit*>& group) {
  // Result texts are made up front and kept in this vector because the statements bind them
  // without copying.
  std::vector<std::optional<std::string>> results(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (group[i]->entry.result_json) results[i] = common::to_compact(*group[i]->entry.result_json);
  }
  for (std::size_t at = 0; at < group.size();) {
    // Takes the largest size that still fits the rows left: 45 rows go in as 32, then 8, then five
    // statements of 1, seven statements in all.
    int rows = 1;
    for (int size : kRowsPerInsert) {
      if (static_cast<std::size_t>(size) <= group.size() - at) {
        rows = size;
        break;
      }
    }
    auto stmt = prepare(db, group_insert_sql(rows));
    if (!stmt) return stmt.error();
    for (int r = 0; r < rows; ++r) {
      const std::size_t i = at + static_cast<std::size_t>(r);
      const PendingAudit& p = *group[i];
      const AuditEntry& e = p.entry;
      auto st =
          stmt->bind_at(1 + r * kAuditColumns, Borrowed{e.id}, e.seq, Borrowed{p.ts_text},
                        borrowed(e.correlation_id), borrowed(e.subject),
                        Borrowed{to_text(e.action_type)}, Borrowed{p.request_text},
                        Borrowed{to_text(e.decision)}, borrowed(e.rule_id), Borrowed{e.rationale},
                        borrowed(results[i]), Borrowed{e.prev_hash}, Borrowed{e.entry_hash});
      if (!st) return st;
    }
    auto changed = stmt->execute();
    if (!changed) return changed.error();
    at += static_cast<std::size_t>(rows);
  }
  return {};
}

// The one-row insert used by insert_audit_row; unlike the group path it binds by value and
// compacts the result here.
common::Status insert_row(PolicyDb& db, const AuditEntry& e, std::string_view request_text,
                          std::string_view ts_text) {
  auto stmt = prepare(db, kInsertAuditRow);
  if (!stmt) return stmt.error();
  std::optional<std::string> result;
  if (e.result_json) result = common::to_compact(*e.result_json);
  auto st = stmt->bind(e.id, e.seq, ts_text, e.correlation_id, e.subject, to_text(e.action_type),
                       request_text, to_text(e.decision), e.rule_id, e.rationale, result,
                       e.prev_hash, e.entry_hash);
  if (!st) return st;
  auto changed = stmt->execute();
  if (!changed) return changed.error();
  return {};
}

}  // namespace

// The row with the highest seq; an empty table gives an empty optional, not an error.
common::Result<std::optional<std::pair<std::int64_t, std::string>>> audit_chain_head(PolicyDb& db) {
  using Head = std::optional<std::pair<std::int64_t, std::string>>;
  auto stmt = prepare(db, "SELECT seq, entry_hash FROM audit_log ORDER BY seq DESC LIMIT 1");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return Head{};
  auto seq = stmt->int64(0);
  if (!seq) return seq.error();
  auto hash = stmt->text(1);
  if (!hash) return hash.error();
  return Head(std::pair{*seq, std::move(*hash)});
}

// Both texts are rebuilt from the entry, so e.ts must already be the value whose to_rfc3339 text
// was hashed.
common::Status insert_audit_row(PolicyDb& db, const AuditEntry& e) {
  return insert_row(db, e, common::to_compact(e.request_json), to_rfc3339(e.ts));
}

// Returns the head as it was before the group, or empty when the log was empty. With an empty log
// the first entry gets seq 0 and the genesis hash as prev; with head seq 41 and hash H, a group of
// three gets seqs 42, 43, 44, the first linking to H. Any failure returns before commit, so the
// transaction rolls back the rows and the prompts together.
common::Result<std::optional<AuditHead>> append_group(PolicyDb& db,
                                                      const std::vector<PendingAudit*>& group) {
  // One writer at a time across connections: the head read and the inserts are atomic.
  auto tx = Transaction::begin(db, Transaction::Kind::Write);
  if (!tx) return tx.error();
  auto head = audit_chain_head(db);
  if (!head) return head.error();
  std::int64_t seq = *head ? (*head)->first + 1 : 0;
  std::string prev = *head ? (*head)->second : std::string(kGenesisHash);
  for (PendingAudit* pending : group) {
    chain_audit_entry(*pending, seq++, prev);
    prev = pending->entry.entry_hash;
  }
  if (auto st = insert_group_rows(db, group); !st) return st.error();
  for (const PendingAudit* pending : group) {
    if (!pending->prompt) continue;
    if (auto st = insert_prompt_row(db, *pending->prompt); !st) return st.error();
  }
  if (auto st = tx->commit(); !st) return st.error();
  if (!*head) return std::optional<AuditHead>{};
  return std::optional<AuditHead>(AuditHead{(*head)->first, std::move((*head)->second)});
}

namespace {

// How far a store's chain is known to be intact. Invalidated by anything that could change a
// row at or below `seq`: the audit_generation value (new on every UPDATE or DELETE of audit_log
// and on an insert below the head, by trigger), the schema version (a dropped trigger), the
// file (replaced), and the row at `seq` itself no longer having `hash`.
struct VerifiedChain {
  // Text from verified_chain_key; a cached entry is used only when the current key is equal.
  std::string key;
  // The lowest int64 means nothing is verified yet, so every row with a real seq is checked.
  std::int64_t seq = std::numeric_limits<std::int64_t>::min();
  std::string hash{kGenesisHash};
};

// g_verified is shared by every connection and thread in the process; this mutex guards each read
// and write of it.
std::mutex g_verified_mu;
std::map<std::string, VerifiedChain, std::less<>> g_verified;  // by store path

// The key joins device, inode, schema version and generation, e.g. "2049:1234/7/abc". A missing
// file gives "0:0", no schema row gives 0, and an absent generation setting leaves the tail empty.
common::Result<std::string> verified_chain_key(PolicyDb& db) {
  auto generation = load_setting(db, "audit_generation");
  if (!generation) return generation.error();
  auto schema = prepare(db, "PRAGMA schema_version");
  if (!schema) return schema.error();
  auto row = schema->step();
  if (!row) return row.error();
  auto version = *row ? schema->int64(0) : common::Result<std::int64_t>(0);
  if (!version) return version.error();
  const auto id = store_file_id(db.path()).value_or(StoreFileId{});
  return std::to_string(id.dev) + ":" + std::to_string(id.ino) + "/" + std::to_string(*version) +
         "/" + generation->value_or("");
}

// Any mismatch or read failure yields the default VerifiedChain, which makes verification start
// from the first row rather than fail.
VerifiedChain resume_point(PolicyDb& db, const std::string& key) {
  VerifiedChain known;
  {
    std::lock_guard lock(g_verified_mu);
    auto it = g_verified.find(db.path().string());
    if (it == g_verified.end() || it->second.key != key) return {};
    known = it->second;
  }
  auto stmt = prepare(db, "SELECT entry_hash FROM audit_log WHERE seq = ?1");
  if (!stmt || !stmt->bind(known.seq)) return {};
  auto row = stmt->step();
  if (!row || !*row || stmt->view(0).value_or("") != known.hash) return {};
  return known;
}

// Overwrites whatever was recorded for this path.
void remember(const PolicyDb& db, VerifiedChain verified) {
  std::lock_guard lock(g_verified_mu);
  g_verified[db.path().string()] = std::move(verified);
}

}  // namespace

// Stops at the first bad row. Progress made before it is still remembered, so the next run resumes
// there. The head file is compared only when the rows themselves check out.
common::Result<AuditChainStatus> verify_audit_chain(PolicyDb& db) {
  // Read before the store: the file never names an entry that was not committed first.
  const auto head_record = read_head_file(db.path());
  // One snapshot: the generation read belongs to exactly the rows checked.
  auto tx = Transaction::begin(db, Transaction::Kind::Read);
  if (!tx) return tx.error();
  auto key = verified_chain_key(db);
  if (!key) return key.error();
  VerifiedChain from = resume_point(db, *key);
  auto stmt = prepare(db,
                      "SELECT seq, prev_hash, entry_hash, id, ts, subject, action_type, decision, "
                      "rule_id, rationale FROM audit_log WHERE seq > ?1 ORDER BY seq ASC");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(from.seq); !st) return st.error();
  struct Row {
    std::int64_t seq;
    std::string prev_hash, entry_hash, id, ts;
    std::optional<std::string> subject;
    std::string action_type, decision;
    std::optional<std::string> rule_id;
    std::string rationale;
  };
  auto read = [](const Stmt& s) -> common::Result<Row> {
    Row r;
    auto seq = s.int64(0);
    if (!seq) return seq.error();
    r.seq = *seq;
    std::string* texts[] = {&r.prev_hash, &r.entry_hash, &r.id, &r.ts};
    for (int i = 0; i < 4; ++i) {
      auto t = s.text(i + 1);
      if (!t) return t.error();
      *texts[i] = std::move(*t);
    }
    auto subject = s.optional_text(5);
    if (!subject) return subject.error();
    r.subject = std::move(*subject);
    auto action = s.text(6);
    if (!action) return action.error();
    r.action_type = std::move(*action);
    auto decision = s.text(7);
    if (!decision) return decision.error();
    r.decision = std::move(*decision);
    auto rule = s.optional_text(8);
    if (!rule) return rule.error();
    r.rule_id = std::move(*rule);
    auto rationale = s.text(9);
    if (!rationale) return rationale.error();
    r.rationale = std::move(*rationale);
    return r;
  };
  // Streamed, so checking a long log holds one row at a time.
  std::string expected = from.hash;
  std::int64_t last_good = from.seq;
  std::optional<std::int64_t> broken;
  auto check = [&](Row r) {
    // A relabelled prompt entry was hashed while it still said "prompt_pending".
    std::string_view hashed_decision = r.decision;
    if (hashed_decision == "prompt_allow" || hashed_decision == "prompt_deny" ||
        hashed_decision == "prompt_expired") {
      hashed_decision = "prompt_pending";
    }
    // Each row must link to the previous row's hash (the genesis hash or the resume point's hash
    // for the first row checked), and its own hash must match its texts.
    const bool link_ok = r.prev_hash == expected;
    const bool hash_ok = hash_audit_entry(hash_input_from_texts(
                             r.action_type, hashed_decision, r.id, r.prev_hash, r.rationale,
                             r.rule_id, r.seq, r.subject, r.ts)) == r.entry_hash;
    if (!link_ok || !hash_ok) {
      broken = r.seq;
      return false;
    }
    expected = std::move(r.entry_hash);
    last_good = r.seq;
    return true;
  };
  if (auto st = for_each_row<Row>(*stmt, read, check); !st) return st.error();
  // Nothing is remembered when no row advanced past the resume point, keeping an unchanged cache
  // entry as it was.
  if (last_good != from.seq) remember(db, VerifiedChain{std::move(*key), last_good, expected});
  if (broken) return AuditChainStatus{false, broken};
  auto finding = compare_head_file(db, head_record);
  if (!finding) return finding.error();
  if (*finding) return AuditChainStatus{false, (*finding)->at_seq, std::move((*finding)->problem)};
  return AuditChainStatus{true, std::nullopt};
}

// Columns are read in the order of list_audit_entries' SELECT. Unreadable stored values do not
// fail the row: ts goes through time_or_now, request through json_or_null, an unknown decision
// reads as Deny, and an unparsable result is left absent.
common::Result<AuditEntry> read_audit_row(const Stmt& s) {
  AuditEntry e;
  auto id = s.text(0);
  if (!id) return id.error();
  e.id = std::move(*id);
  auto seq = s.int64(1);
  if (!seq) return seq.error();
  e.seq = *seq;
  auto ts = s.text(2);
  if (!ts) return ts.error();
  e.ts = time_or_now(*ts);
  auto corr = s.optional_text(3);
  if (!corr) return corr.error();
  e.correlation_id = std::move(*corr);
  auto subject = s.optional_text(4);
  if (!subject) return subject.error();
  e.subject = std::move(*subject);
  auto action = s.text(5);
  if (!action) return action.error();
  e.action_type = parse_action_type(*action);
  auto request = s.text(6);
  if (!request) return request.error();
  e.request_json = json_or_null(*request);
  auto decision = s.text(7);
  if (!decision) return decision.error();
  e.decision = parse_audit_decision(*decision).value_or(AuditDecision::Deny);
  auto rule = s.optional_text(8);
  if (!rule) return rule.error();
  e.rule_id = std::move(*rule);
  auto rationale = s.text(9);
  if (!rationale) return rationale.error();
  e.rationale = std::move(*rationale);
  auto result = s.optional_text(10);
  if (!result) return result.error();
  if (*result) {
    if (auto parsed = common::parse_lenient(**result)) e.result_json = std::move(*parsed);
  }
  auto prev = s.text(11);
  if (!prev) return prev.error();
  e.prev_hash = std::move(*prev);
  auto hash = s.text(12);
  if (!hash) return hash.error();
  e.entry_hash = std::move(*hash);
  return e;
}

common::Result<std::vector<AuditEntry>> list_audit_entries(
    PolicyDb& db, std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& action_type, const std::optional<std::string>& subject) {
  std::string sql =
      "SELECT id, seq, ts, correlation_id, subject, action_type, request_json, decision, "
      "rule_id, rationale, result_json, prev_hash, entry_hash FROM audit_log";
  int next = 1;
  std::string where;
  // Parameter numbers follow which filters are present: with only subject, it is ?1, LIMIT ?2 and
  // OFFSET ?3. The bind calls below pass values in that same order.
  if (action_type) where += "action_type = ?" + std::to_string(next++);
  if (subject) {
    if (!where.empty()) where += " AND ";
    where += "subject = ?" + std::to_string(next++);
  }
  if (!where.empty()) sql += " WHERE " + where;
  sql +=
      " ORDER BY seq DESC LIMIT ?" + std::to_string(next) + " OFFSET ?" + std::to_string(next + 1);
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt.error();
  common::Status st;
  if (action_type && subject) {
    st = stmt->bind(*action_type, *subject, limit, offset);
  } else if (action_type) {
    st = stmt->bind(*action_type, limit, offset);
  } else if (subject) {
    st = stmt->bind(*subject, limit, offset);
  } else {
    st = stmt->bind(limit, offset);
  }
  if (!st) return st.error();
  return collect_rows<AuditEntry>(*stmt, read_audit_row);
}

// Relabels only the newest "prompt_pending" row for the correlation id; when none matches nothing
// changes and no error is returned. entry_hash is left as it was, which verify_audit_chain allows
// for.
common::Status set_prompt_audit_decision(PolicyDb& db, std::string_view correlation_id,
                                         AuditDecision decision) {
  auto stmt = prepare(db,
                      "UPDATE audit_log SET decision = ?1 WHERE id = (SELECT id FROM audit_log "
                      "WHERE correlation_id = ?2 AND decision = 'prompt_pending' "
                      "ORDER BY seq DESC LIMIT 1)");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(to_text(decision), correlation_id); !st) return st;
  auto changed = stmt->execute();
  if (!changed) return changed.error();
  return {};
}

}  // namespace velmoran::core
