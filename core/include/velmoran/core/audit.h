// The audit log: hash chaining, link check, page query and prompt relabelling. Entries are
// appended by AuditWriter (audit_writer.h).
//
// Hash input of an entry: the compact JSON object (keys in byte order) of action_type,
// decision, id, prev_hash, rationale, rule_id, seq, subject, ts; entry_hash is its BLAKE3
// digest in lower-case hex. prev_hash of seq 0 is 64 "0" characters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

// What a caller hands to an append; the chain fields are assigned by the append.
struct AuditRecord {
  std::string id;  // the entry's id; a new one when empty
  std::optional<std::string> correlation_id;
  std::optional<std::string> subject;
  ActionType action_type = ActionType::Unknown;
  Json request;  // params of the request; stored in `stored_request_form`
  AuditDecision decision = AuditDecision::Deny;
  std::optional<std::string> rule_id;
  std::string rationale;  // stored in `stored_text_form`
};

// The 15 lower-case words whose presence in a key (or command option) redacts its value.
const std::array<std::string_view, 15>& redaction_words();

// Redacts values of `key=value` and `--key value` forms whose key contains a word.
std::string redact_command_text(std::string_view text);

// What the store keeps of agent-supplied text: the agent decides its size, every decision is
// kept, and prompts are listed whole. A cut text ends in a marker naming its full size.
inline constexpr std::size_t kStoredTextLimit = 4 * 1024;
inline constexpr std::size_t kStoredRequestLimit = 16 * 1024;
// A copy where members whose lower-cased key contains a word become "[REDACTED]", every text
// is redacted as by `redact_command_text` and bounded; a value whose compact text is still too
// long becomes {"bytes", "preview", "truncated"}.
Json stored_request_form(const Json& request);
// `redact_command_text`, then bounded.
std::string stored_text_form(std::string_view text);
// Bounded only: cut at a character boundary, marked.
std::string bounded_text(std::string_view text);

std::string hash_audit_entry(std::string_view hash_input);
// The exact text that is hashed for an entry.
std::string audit_hash_input(const AuditEntry& entry);

// (seq, entry_hash) of the highest seq, nullopt for an empty log.
common::Result<std::optional<std::pair<std::int64_t, std::string>>> audit_chain_head(PolicyDb& db);
common::Status insert_audit_row(PolicyDb& db, const AuditEntry& entry);

// Checks every link and recomputes every entry_hash (relabelled prompt decisions are
// hashed as "prompt_pending"); gaps in seq are allowed. Rows checked by an earlier call in this
// process are not read again while nothing could have changed them (see audit.cpp); a broken
// row is reported on every call until it is mended. A chain that ends before the newest entry
// recorded in the head file beside the store (audit_head.h) is broken too, with `problem` set.
common::Result<AuditChainStatus> verify_audit_chain(PolicyDb& db);

// Newest first; negative limit = no limit; filters compare stored texts exactly.
common::Result<std::vector<AuditEntry>> list_audit_entries(
    PolicyDb& db, std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& action_type, const std::optional<std::string>& subject);

// Relabels the newest "prompt_pending" entry of the correlation id; no such entry is not
// an error.
common::Status set_prompt_audit_decision(PolicyDb& db, std::string_view correlation_id,
                                         AuditDecision decision);

}  // namespace velmoran::core
