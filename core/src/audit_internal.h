// Pieces of an append shared by the single append and the group-committing writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompt_rows.h"
#include "sqlite_stmt.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/audit_head.h"

namespace velmoran::core {

inline constexpr std::string_view kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// An entry with everything that does not depend on its place in the chain: id, redacted
// request (and its stored text), redacted rationale. Made by the caller's thread, outside
// any lock.
struct PendingAudit {
  AuditEntry entry;
  std::string request_text;
  std::string ts_text;              // entry.ts as stored and hashed, once chained
  std::optional<PromptRow> prompt;  // stored in the entry's transaction
};
PendingAudit prepare_audit_entry(const AuditRecord& record);

// Places the entry after (seq - 1, prev_hash): time, seq, prev_hash and entry_hash.
void chain_audit_entry(PendingAudit& pending, std::int64_t seq, std::string prev_hash);

// Hash input from stored texts.
std::string hash_input_from_texts(std::string_view action_type, std::string_view decision,
                                  std::string_view id, std::string_view prev_hash,
                                  std::string_view rationale,
                                  const std::optional<std::string>& rule_id, std::int64_t seq,
                                  const std::optional<std::string>& subject, std::string_view ts);

// Chains and inserts the entries in order, with their prompts, inside one IMMEDIATE
// transaction; on failure nothing is written. Answers the head the group was chained to (none: the
// log was empty).
common::Result<std::optional<AuditHead>> append_group(PolicyDb& db,
                                                      const std::vector<PendingAudit*>& group);

// One row of the columns list_audit_entries selects, in its order.
common::Result<AuditEntry> read_audit_row(const Stmt& s);

}  // namespace velmoran::core
