#include "velmoran/core/text_forms.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "json_text.h"

namespace velmoran::core {

namespace {

constexpr std::array<std::string_view, 14> kActionNames = {
    "exec",          "fs_write",    "fs_read",     "fs_delete",   "fs_rename",
    "fs_mkdir",      "net_connect", "channel",     "agent_spawn", "agent_internal",
    "config_change", "secrets_use", "persistence", "unknown"};

constexpr std::array<std::string_view, 14> kVariantNames = {
    "Exec",         "FsWrite",    "FsRead",      "FsDelete",   "FsRename",
    "FsMkdir",      "NetConnect", "Channel",     "AgentSpawn", "AgentInternal",
    "ConfigChange", "SecretsUse", "Persistence", "Unknown"};

const std::unordered_map<std::string_view, ActionType>& alias_table() {
  static const std::unordered_map<std::string_view, ActionType> table = {
      {"exec", ActionType::Exec},           {"execute", ActionType::Exec},
      {"shell", ActionType::Exec},          {"delete", ActionType::Exec},
      {"rename", ActionType::Exec},         {"fs_delete", ActionType::Exec},
      {"fs_rename", ActionType::Exec},      {"fs_write", ActionType::FsWrite},
      {"write", ActionType::FsWrite},       {"mkdir", ActionType::FsWrite},
      {"fs_mkdir", ActionType::FsWrite},    {"fs_read", ActionType::FsRead},
      {"read", ActionType::FsRead},         {"net_connect", ActionType::NetConnect},
      {"network", ActionType::NetConnect},  {"net", ActionType::NetConnect},
      {"channel", ActionType::Channel},     {"agent_spawn", ActionType::AgentSpawn},
      {"spawn", ActionType::AgentSpawn},    {"agent_internal", ActionType::AgentInternal},
      {"tool", ActionType::AgentInternal},  {"config_change", ActionType::ConfigChange},
      {"config", ActionType::ConfigChange}, {"secrets_use", ActionType::SecretsUse},
      {"secrets", ActionType::SecretsUse},  {"persistence", ActionType::Persistence},
  };
  return table;
}

common::Error type_error(std::string_view key, std::string_view expected) {
  return common::Error{"invalid type for `" + std::string(key) + "`, expected " +
                       std::string(expected)};
}

common::Status read_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(key, "a string");
  out = v.get<std::string>();
  return {};
}

template <typename T>
common::Status read_unsigned(const Json& v, std::string_view key, std::optional<T>& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return common::Error{"invalid value: integer `" + std::to_string(n) + "` for `" +
                           std::string(key) + "`, out of range"};
    }
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) {
    return common::Error{"invalid value: integer `" + std::to_string(v.get<std::int64_t>()) +
                         "` for `" + std::string(key) + "`, expected a non-negative integer"};
  }
  return type_error(key, "an integer");
}

common::Status read_list(const Json& v, std::string_view key,
                         std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return type_error(key, "a sequence");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return type_error(key, "a sequence of strings");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

}  // namespace

const std::array<std::string_view, 14>& action_type_names() {
  return kActionNames;
}

std::string_view to_text(ActionType a) {
  return kActionNames[static_cast<std::size_t>(a)];
}
std::string_view variant_name(ActionType a) {
  return kVariantNames[static_cast<std::size_t>(a)];
}

std::string_view to_text(Effect e) {
  switch (e) {
    case Effect::Allow:
      return "allow";
    case Effect::Deny:
      return "deny";
    case Effect::Prompt:
      return "prompt";
  }
  return "deny";
}

std::string_view to_text(GrantDecision d) {
  return d == GrantDecision::Allow ? "allow" : "deny";
}

std::string_view to_text(AuditDecision d) {
  switch (d) {
    case AuditDecision::Allow:
      return "allow";
    case AuditDecision::Deny:
      return "deny";
    case AuditDecision::PromptPending:
      return "prompt_pending";
    case AuditDecision::PromptAllow:
      return "prompt_allow";
    case AuditDecision::PromptDeny:
      return "prompt_deny";
    case AuditDecision::PromptExpired:
      return "prompt_expired";
  }
  return "deny";
}

std::string_view to_text(SecretProvider p) {
  return p == SecretProvider::Keychain ? "keychain" : "encrypted_vault";
}

std::string_view to_text(OnlineMode m) {
  switch (m) {
    case OnlineMode::Offline:
      return "offline";
    case OnlineMode::ApisOnly:
      return "apis_only";
    case OnlineMode::ApisAndWeb:
      return "apis_and_web";
    case OnlineMode::Everything:
      return "everything";
  }
  return "offline";
}

OnlineMode parse_online_mode(std::string_view text) {
  for (OnlineMode m : {OnlineMode::ApisOnly, OnlineMode::ApisAndWeb, OnlineMode::Everything}) {
    if (text == to_text(m)) return m;
  }
  return OnlineMode::Offline;
}

AuditDecision audit_decision_of(Effect effect) {
  switch (effect) {
    case Effect::Allow:
      return AuditDecision::Allow;
    case Effect::Deny:
      return AuditDecision::Deny;
    case Effect::Prompt:
      return AuditDecision::PromptPending;
  }
  return AuditDecision::Deny;
}

std::string to_lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

ActionType parse_action_type(std::string_view text) {
  const auto& table = alias_table();
  auto it = table.find(to_lower(text));
  return it == table.end() ? ActionType::Unknown : it->second;
}

common::Result<ActionType> action_type_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == text) return static_cast<ActionType>(i);
  }
  std::string msg = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += '`';
    msg.append(kActionNames[i]);
    msg += '`';
  }
  return common::Error{msg};
}

std::optional<Effect> parse_effect(std::string_view text) {
  std::string lower = to_lower(text);
  if (lower == "allow") return Effect::Allow;
  if (lower == "deny") return Effect::Deny;
  if (lower == "prompt") return Effect::Prompt;
  return std::nullopt;
}

std::optional<AuditDecision> parse_audit_decision(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, AuditDecision>, 6> kTexts = {{
      {"allow", AuditDecision::Allow},
      {"deny", AuditDecision::Deny},
      {"prompt_pending", AuditDecision::PromptPending},
      {"prompt_allow", AuditDecision::PromptAllow},
      {"prompt_deny", AuditDecision::PromptDeny},
      {"prompt_expired", AuditDecision::PromptExpired},
  }};
  for (const auto& [t, d] : kTexts) {
    if (t == text) return d;
  }
  return std::nullopt;
}

std::string scope_to_json_text(const Scope& s) {
  std::string out = "{\"workspace_root\":";
  json_text::append_optional_string(out, s.workspace_root);
  out += ",\"ttl_secs\":";
  json_text::append_optional_number(out, s.ttl_secs);
  out += ",\"max_uses\":";
  json_text::append_optional_number(out, s.max_uses);
  out += ",\"comment\":";
  json_text::append_optional_string(out, s.comment);
  out += '}';
  return out;
}

std::string target_spec_to_json_text(const TargetSpec& t) {
  std::string out = "{\"path_glob\":";
  json_text::append_optional_string(out, t.path_glob);
  out += ",\"host_pattern\":";
  json_text::append_optional_string(out, t.host_pattern);
  out += ",\"cmd_pattern\":";
  json_text::append_optional_string(out, t.cmd_pattern);
  out += ",\"port\":";
  json_text::append_optional_number(out, t.port);
  out += ",\"protocol\":";
  json_text::append_optional_string(out, t.protocol);
  out += ",\"config_key\":";
  json_text::append_optional_string(out, t.config_key);
  out += ",\"secret_name\":";
  json_text::append_optional_string(out, t.secret_name);
  if (t.tool_name) {
    out += ",\"tool_name\":";
    json_text::append_string(out, *t.tool_name);
  }
  if (t.allowed_actions) {
    out += ",\"allowed_actions\":[";
    for (std::size_t i = 0; i < t.allowed_actions->size(); ++i) {
      if (i > 0) out += ',';
      json_text::append_string(out, (*t.allowed_actions)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string action_request_to_json_text(const ActionRequest& r) {
  std::string out = "{\"request_id\":";
  json_text::append_string(out, r.request_id);
  out += ",\"correlation_id\":";
  json_text::append_optional_string(out, r.correlation_id);
  out += ",\"subject\":";
  json_text::append_optional_string(out, r.subject);
  out += ",\"session_key\":";
  json_text::append_optional_string(out, r.session_key);
  out += ",\"action_type\":";
  json_text::append_string(out, to_text(r.action_type));
  out += ",\"tool_name\":";
  json_text::append_string(out, r.tool_name);
  out += ",\"params\":";
  out += common::to_compact(r.params);
  out += ",\"description\":";
  json_text::append_optional_string(out, r.description);
  out += '}';
  return out;
}

std::optional<RuleField> rule_field_index(std::string_view key) {
  static const std::unordered_map<std::string_view, RuleField> kMap = {
      {"id", RuleField::Id},
      {"enabled", RuleField::Enabled},
      {"effect", RuleField::Effect},
      {"action_type", RuleField::ActionType},
      {"subject", RuleField::Subject},
      {"target_spec", RuleField::TargetSpec},
      {"scope", RuleField::Scope},
      {"precedence", RuleField::Precedence},
      {"created_at", RuleField::CreatedAt},
      {"updated_at", RuleField::UpdatedAt},
      {"notes", RuleField::Notes},
  };
  auto it = kMap.find(key);
  if (it == kMap.end()) return std::nullopt;
  return it->second;
}

std::optional<TargetSpecField> target_spec_field_index(std::string_view key) {
  static const std::unordered_map<std::string_view, TargetSpecField> kMap = {
      {"path_glob", TargetSpecField::PathGlob},
      {"host_pattern", TargetSpecField::HostPattern},
      {"cmd_pattern", TargetSpecField::CmdPattern},
      {"port", TargetSpecField::Port},
      {"protocol", TargetSpecField::Protocol},
      {"config_key", TargetSpecField::ConfigKey},
      {"secret_name", TargetSpecField::SecretName},
      {"tool_name", TargetSpecField::ToolName},
      {"allowed_actions", TargetSpecField::AllowedActions},
  };
  auto it = kMap.find(key);
  if (it == kMap.end()) return std::nullopt;
  return it->second;
}

namespace {

enum class ScopeField { WorkspaceRoot, TtlSecs, MaxUses, Comment };

std::optional<ScopeField> scope_field_index(std::string_view key) {
  if (key == "workspace_root") return ScopeField::WorkspaceRoot;
  if (key == "ttl_secs") return ScopeField::TtlSecs;
  if (key == "max_uses") return ScopeField::MaxUses;
  if (key == "comment") return ScopeField::Comment;
  return std::nullopt;
}

}  // namespace

common::Result<TargetSpec> target_spec_from_json(const Json& value) {
  if (!value.is_object()) return common::Error{"invalid type, expected struct TargetSpec"};
  TargetSpec t;
  for (const auto& [key, v] : value.items()) {
    auto field = target_spec_field_index(key);
    if (!field) continue;
    common::Status st;
    switch (*field) {
      case TargetSpecField::PathGlob:
        st = read_text(v, key, t.path_glob);
        break;
      case TargetSpecField::HostPattern:
        st = read_text(v, key, t.host_pattern);
        break;
      case TargetSpecField::CmdPattern:
        st = read_text(v, key, t.cmd_pattern);
        break;
      case TargetSpecField::Port:
        st = read_unsigned(v, key, t.port);
        break;
      case TargetSpecField::Protocol:
        st = read_text(v, key, t.protocol);
        break;
      case TargetSpecField::ConfigKey:
        st = read_text(v, key, t.config_key);
        break;
      case TargetSpecField::SecretName:
        st = read_text(v, key, t.secret_name);
        break;
      case TargetSpecField::ToolName:
        st = read_text(v, key, t.tool_name);
        break;
      case TargetSpecField::AllowedActions:
        st = read_list(v, key, t.allowed_actions);
        break;
    }
    if (!st) return st.error();
  }
  return t;
}

common::Result<Scope> scope_from_json(const Json& value) {
  if (!value.is_object()) return common::Error{"invalid type, expected struct Scope"};
  Scope s;
  for (const auto& [key, v] : value.items()) {
    auto field = scope_field_index(key);
    if (!field) continue;
    common::Status st;
    switch (*field) {
      case ScopeField::WorkspaceRoot:
        st = read_text(v, key, s.workspace_root);
        break;
      case ScopeField::TtlSecs:
        st = read_unsigned(v, key, s.ttl_secs);
        break;
      case ScopeField::MaxUses:
        st = read_unsigned(v, key, s.max_uses);
        break;
      case ScopeField::Comment:
        st = read_text(v, key, s.comment);
        break;
    }
    if (!st) return st.error();
  }
  return s;
}

common::Result<TargetSpec> target_spec_from_json_text(std::string_view text) {
  auto parsed = json_text::parse_strict(
      text, [](std::string_view key) { return target_spec_field_index(key).has_value(); });
  if (!parsed) return parsed.error();
  return target_spec_from_json(*parsed);
}

common::Result<Scope> scope_from_json_text(std::string_view text) {
  auto parsed = json_text::parse_strict(
      text, [](std::string_view key) { return scope_field_index(key).has_value(); });
  if (!parsed) return parsed.error();
  return scope_from_json(*parsed);
}

}  // namespace velmoran::core
