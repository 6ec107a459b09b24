// Request records of the management endpoints (rules, import, presets, secrets, switches,
// inspect, audit) and the untyped bodies, decoded by the same strict reader as the others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "velmoran/core/records.h"
#include "velmoran/service/request_decoding.h"

namespace velmoran::service {

struct UpsertRuleRequest {
  std::optional<std::string> id;
  std::optional<bool> enabled;
  std::string effect;
  std::string action_type;
  std::optional<std::string> subject;
  std::optional<common::Json> target_spec;  // absent or null: nullopt
  std::optional<common::Json> scope;
  std::optional<std::int32_t> precedence;
  std::optional<std::string> notes;
};

struct ImportPoliciesRequest {
  std::vector<core::Rule> rules;
  std::optional<bool> replace;
};

struct ApplyPresetRequest {
  std::string preset;
  std::optional<std::string> workspace_root;
};

struct UpsertSecretRequest {
  std::string name;
  std::optional<std::string> provider_type;
  common::Json metadata;  // null when absent
};

struct SetOnlineModeRequest {
  std::string mode;
  std::optional<std::uint64_t> ttl_secs;
};

struct SetVelmoranModeRequest {
  std::string mode;
};

struct InspectRequest {
  std::optional<std::string> subject;
  std::string action_type;
  std::optional<std::string> tool_name;
  std::optional<common::Json> params;
};

struct AuditQuery {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> action_type;
  std::optional<std::string> subject;
};

Decoded<UpsertRuleRequest> decode_upsert_rule_request(std::string_view body);
Decoded<ImportPoliciesRequest> decode_import_policies_request(std::string_view body);
Decoded<ApplyPresetRequest> decode_apply_preset_request(std::string_view body);
Decoded<UpsertSecretRequest> decode_upsert_secret_request(std::string_view body);
Decoded<SetOnlineModeRequest> decode_set_online_mode_request(std::string_view body);
Decoded<SetVelmoranModeRequest> decode_set_velmoran_mode_request(std::string_view body);
Decoded<InspectRequest> decode_inspect_request(std::string_view body);
// Any well-formed JSON document (the switch bodies that look at one member only).
Decoded<common::Json> decode_json_body(std::string_view body);
Decoded<AuditQuery> decode_audit_query(std::string_view query);

}  // namespace velmoran::service
