// Policy vocabulary: enumerations and the records the store keeps and the evaluation judges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"

namespace velmoran::core {

using common::Json;
using common::TimePoint;

enum class ActionType {
  Exec,
  FsWrite,
  FsRead,
  FsDelete,
  FsRename,
  FsMkdir,
  NetConnect,
  Channel,
  AgentSpawn,
  AgentInternal,
  ConfigChange,
  SecretsUse,
  Persistence,
  Unknown,
};

enum class Effect { Allow, Deny, Prompt };
enum class GrantDecision { Allow, Deny };
enum class AuditDecision { Allow, Deny, PromptPending, PromptAllow, PromptDeny, PromptExpired };
enum class SecretProvider { Keychain, EncryptedVault };
enum class OnlineMode { Offline, ApisOnly, ApisAndWeb, Everything };

struct TargetSpec {
  std::optional<std::string> path_glob;
  std::optional<std::string> host_pattern;
  std::optional<std::string> cmd_pattern;
  std::optional<std::uint16_t> port;
  std::optional<std::string> protocol;
  std::optional<std::string> config_key;
  std::optional<std::string> secret_name;
  std::optional<std::string> tool_name;
  std::optional<std::vector<std::string>> allowed_actions;

  bool operator==(const TargetSpec&) const = default;
};

struct Scope {
  std::optional<std::string> workspace_root;
  std::optional<std::uint64_t> ttl_secs;
  std::optional<std::uint32_t> max_uses;
  std::optional<std::string> comment;

  bool operator==(const Scope&) const = default;
};

struct Rule {
  std::string id;
  bool enabled = true;
  Effect effect = Effect::Deny;
  ActionType action_type = ActionType::Unknown;
  std::string subject = "*";
  TargetSpec target_spec;
  Scope scope;
  std::int32_t precedence = 100;
  TimePoint created_at;
  TimePoint updated_at;
  std::optional<std::string> notes;

  bool operator==(const Rule&) const = default;
};

struct Grant {
  std::string id;
  Json rule_like_spec;
  GrantDecision decision = GrantDecision::Deny;
  std::optional<TimePoint> expires_at;
  std::optional<std::int32_t> remaining_uses;
  TimePoint created_at;

  bool operator==(const Grant&) const = default;
};

// The request that the core judges. `original_action` is the caller's action text before
// tolerant parsing; it lets the protected-path checks see deletes and renames that the
// parser folds into exec. It is not part of the stored request text.
struct ActionRequest {
  std::string request_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> subject;
  std::optional<std::string> session_key;
  ActionType action_type = ActionType::Unknown;
  std::string tool_name;
  Json params;
  std::optional<std::string> description;
  std::optional<std::string> original_action;
};

// A prompt as `insert_prompt` takes it; decision fields are never written on insert.
struct NewPrompt {
  std::string id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> subject;
  ActionRequest request;
  ActionType action_type = ActionType::Unknown;
  TimePoint created_at;
  TimePoint expires_at;
};

// A stored prompt row, every column as its stored text.
struct Prompt {
  std::string id;
  std::optional<std::string> correlation_id;
  std::string request_json;
  std::string action_type;
  std::optional<std::string> subject;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> decision;
  std::optional<std::string> decided_at;
  std::optional<std::string> decision_scope;

  bool operator==(const Prompt&) const = default;
};

struct Secret {
  std::string id;
  std::string name;
  SecretProvider provider_type = SecretProvider::Keychain;
  Json metadata;
  TimePoint created_at;
  TimePoint updated_at;

  bool operator==(const Secret&) const = default;
};

struct AuditEntry {
  std::string id;
  std::int64_t seq = 0;
  TimePoint ts;
  std::optional<std::string> correlation_id;
  std::optional<std::string> subject;
  ActionType action_type = ActionType::Unknown;
  Json request_json;
  AuditDecision decision = AuditDecision::Deny;
  std::optional<std::string> rule_id;
  std::string rationale;
  std::optional<Json> result_json;
  std::string prev_hash;
  std::string entry_hash;
};

struct AuditChainStatus {
  bool ok = true;
  std::optional<std::int64_t> broken_at_seq;
  std::string problem = {};  // set when the links hold but the chain was cut short

  bool operator==(const AuditChainStatus&) const = default;
};

struct PolicyDecision {
  Effect effect = Effect::Deny;
  std::optional<std::string> rule_id;
  std::string rationale;
  std::optional<Rule> matched_rule;
  std::optional<Grant> matched_grant;
};

struct EffectivePermissions {
  std::string subject;
  ActionType action_type = ActionType::Unknown;
  std::vector<Rule> matching_rules;
  bool kill_switch_active = false;
  Effect effective_effect = Effect::Deny;
};

}  // namespace velmoran::core
