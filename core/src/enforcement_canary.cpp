/*
 * Recognizes enforcement canaries and builds their commands. A canary is an exec request whose
 * "command" parameter is exactly the canary program, one space, and a 32-character lowercase hex
 * nonce. find_canary_decision looks in the audit log for the earliest recorded deny of that exact
 * command under the canary rule. A caller can use it to confirm that a canary it sent was really
 * refused.
 */
#include "velmoran/core/enforcement_canary.h"

#include <algorithm>

#include "audit_internal.h"
#include "sqlite_stmt.h"

namespace velmoran::core {

namespace {
constexpr std::size_t kNonceLength = 32;
}  // namespace

// The nonce must be exactly 32 characters, each 0-9 or a-f. Upper-case hex is rejected.
bool is_canary_nonce(std::string_view nonce) {
  return nonce.size() == kNonceLength && std::all_of(nonce.begin(), nonce.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string canary_command(std::string_view nonce) {
  std::string out(kCanaryProgram);
  out += ' ';
  out += nonce;
  return out;
}

bool is_enforcement_canary(const ActionRequest& request) {
  if (request.action_type != ActionType::Exec || !request.params.is_object()) return false;
  auto command = request.params.find("command");
  if (command == request.params.end() || !command->is_string()) return false;
  std::string_view text = command->get_ref<const std::string&>();
  // The length must be the program's length plus 33 (one space and the nonce), so extra arguments
  // or trailing text disqualify the request.
  if (!text.starts_with(kCanaryProgram) || text.size() != kCanaryProgram.size() + 1 + kNonceLength)
    return false;
  return text[kCanaryProgram.size()] == ' ' &&
         is_canary_nonce(text.substr(kCanaryProgram.size() + 1));
}

common::Result<std::optional<AuditEntry>> find_canary_decision(PolicyDb& db,
                                                               std::string_view nonce) {
  // A malformed nonce gives "not found" rather than an error, and the query never runs.
  if (!is_canary_nonce(nonce)) return std::optional<AuditEntry>();
  // The command is plain ASCII: it stands verbatim in the stored request text.
  auto stmt = prepare(db,
                      "SELECT id, seq, ts, correlation_id, subject, action_type, request_json, "
                      "decision, rule_id, rationale, result_json, prev_hash, entry_hash FROM "
                      "audit_log WHERE rule_id = ?1 AND decision = 'deny' AND action_type = "
                      "'exec' AND instr(request_json, ?2) > 0 ORDER BY seq ASC LIMIT 1");
  if (!stmt) return stmt.error();
  const std::string rule(kCanaryRuleId);
  // Wrapping the command in double quotes makes the instr() match only a JSON string equal to the
  // whole command. A longer command that merely contains it does not match.
  const std::string needle = '"' + canary_command(nonce) + '"';
  if (auto st = stmt->bind(rule, needle); !st) return st.error();
  auto rows = collect_rows<AuditEntry>(*stmt, read_audit_row);
  if (!rows) return rows.error();
  // No matching row is a normal empty result, not an error.
  if (rows->empty()) return std::optional<AuditEntry>();
  // ORDER BY seq ASC LIMIT 1 makes this the earliest such deny in the log.
  return std::optional<AuditEntry>(std::move(rows->front()));
}

}  // namespace velmoran::core
