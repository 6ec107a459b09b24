// Texts of the policy enumerations and the stored JSON texts of TargetSpec, Scope and
// ActionRequest.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/strict_json.h"
#include "velmoran/core/records.h"

namespace velmoran::core {

// The 14 action-type names in enumeration order.
const std::array<std::string_view, 14>& action_type_names();

std::string_view to_text(ActionType);
std::string_view to_text(Effect);
std::string_view to_text(GrantDecision);
std::string_view to_text(AuditDecision);
std::string_view to_text(SecretProvider);
std::string_view to_text(OnlineMode);
inline std::string_view format_online_mode(OnlineMode m) {
  return to_text(m);
}

// Upper camel case name of the variant ("Exec", "FsWrite", ...), for log lines.
std::string_view variant_name(ActionType);

// Tolerant: full Unicode lower-casing, aliases; anything else is Unknown. Never fails.
ActionType parse_action_type(std::string_view text);
// Strict: exactly one of the 14 names. The error quotes the text and lists the names.
common::Result<ActionType> action_type_from_name(std::string_view text);
// Lower-cased, then "allow"/"deny"/"prompt".
std::optional<Effect> parse_effect(std::string_view text);
// Exact, case-sensitive.
std::optional<AuditDecision> parse_audit_decision(std::string_view text);
// Exact, case-sensitive, the texts of to_text(OnlineMode); anything else is Offline.
OnlineMode parse_online_mode(std::string_view text);
// The audit log's word for a fresh decision: a prompt is pending until answered.
AuditDecision audit_decision_of(Effect effect);

// Compact JSON texts stored in rules.scope / rules.target_spec / prompts.request_json.
std::string scope_to_json_text(const Scope&);
std::string target_spec_to_json_text(const TargetSpec&);
std::string action_request_to_json_text(const ActionRequest&);

// The one reader of TargetSpec and Scope, for stored texts, API bodies and imported rules: an
// object ({"path_glob": ..., ...}: unknown members ignored, none twice) or an array in member
// order (TargetSpec may end before tool_name); null means absent; typed and range-checked;
// nesting of at most 127 levels.
common::strict_json::MaybeError read_target_spec(common::strict_json::Reader& r, TargetSpec& out);
common::strict_json::MaybeError read_scope(common::strict_json::Reader& r, Scope& out);
// A whole text holding one of them, nothing but white space after it.
common::Result<TargetSpec> target_spec_from_json_text(std::string_view text);
common::Result<Scope> scope_from_json_text(std::string_view text);
// An already parsed value (duplicates cannot be seen there).
common::Result<TargetSpec> target_spec_from_json(const Json& value);
common::Result<Scope> scope_from_json(const Json& value);

// Full Unicode lower-casing (ASCII fast path).
std::string to_lower(std::string_view text);

}  // namespace velmoran::core
