// Pieces of an append shared by the single append and the group-committing writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/core/audit.h"

namespace velmoran::core {

inline constexpr std::string_view kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// A complete entry chained after (seq - 1, prev_hash): id, time, redaction and hash.
AuditEntry make_audit_entry(const AuditRecord& record, std::int64_t seq, std::string prev_hash);

// Hash input from stored texts.
std::string hash_input_from_texts(std::string_view action_type, std::string_view decision,
                                  std::string_view id, std::string_view prev_hash,
                                  std::string_view rationale,
                                  const std::optional<std::string>& rule_id, std::int64_t seq,
                                  const std::optional<std::string>& subject, std::string_view ts);

// Appends the entries of `records` in order inside one IMMEDIATE transaction.
common::Result<std::vector<AuditEntry>> append_group(
    PolicyDb& db, const std::vector<const AuditRecord*>& records);

}  // namespace velmoran::core
