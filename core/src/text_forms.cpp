/*
 * Converts the core enums to and from their wire texts and writes and reads Scope, TargetSpec and
 * ActionRequest as JSON. Two arrays indexed by the ActionType value give the snake-case and
 * variant names, so their order must match the enum. parse_action_type lowercases its input,
 * accepts aliases and falls back to Unknown, while action_type_from_name accepts only exact names
 * and returns an error listing them. JSON is written by hand with json_text helpers in a fixed key
 * order and read through strict_json readers whose field tables bind each key to an optional
 * member.
 */
#include "velmoran/core/text_forms.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "json_text.h"

namespace velmoran::core {

namespace {

// Indexed by the ActionType value, so this order must follow the enum; action_type_from_name turns
// a found index back into the enum.
constexpr std::array<std::string_view, 14> kActionNames = {
    "exec",          "fs_write",    "fs_read",     "fs_delete",   "fs_rename",
    "fs_mkdir",      "net_connect", "channel",     "agent_spawn", "agent_internal",
    "config_change", "secrets_use", "persistence", "unknown"};

// Same index as kActionNames, giving the name form of each enumerator.
constexpr std::array<std::string_view, 14> kVariantNames = {
    "Exec",         "FsWrite",    "FsRead",      "FsDelete",   "FsRename",
    "FsMkdir",      "NetConnect", "Channel",     "AgentSpawn", "AgentInternal",
    "ConfigChange", "SecretsUse", "Persistence", "Unknown"};

// Built once on first use; keys are lower case because parse_action_type lowercases before the
// lookup, and any text not listed here, "unknown" included, gives Unknown.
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

}  // namespace

const std::array<std::string_view, 14>& action_type_names() {
  return kActionNames;
}

std::string_view to_text(ActionType a) {
  // Looks up the name by enum value in kActionNames.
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
  // Reached only for a value outside the enumerators, which is written as "deny".
  return "deny";
}

std::string_view to_text(GrantDecision d) {
  // Any decision other than Allow is written as "deny".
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
  // Any provider other than Keychain is written as "encrypted_vault".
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

// Exact, case-sensitive match against to_text; "offline" and any unknown text both give Offline,
// so parsing never fails.
OnlineMode parse_online_mode(std::string_view text) {
  for (OnlineMode m : {OnlineMode::ApisOnly, OnlineMode::ApisAndWeb, OnlineMode::Everything}) {
    if (text == to_text(m)) return m;
  }
  return OnlineMode::Offline;
}

// A prompt starts out as PromptPending; the other Prompt decisions cannot come from an Effect
// here.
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
  // Pure ASCII text is lowered byte by byte; any byte at or above 0x80 sends the whole text
  // through ICU instead.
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
  // The root locale keeps lowering independent of the user's locale; the UTF-8 result may differ
  // in length from the input.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Case-insensitive and alias-aware: "EXEC" and "Shell" both give Exec, and anything not in the
// table gives Unknown.
ActionType parse_action_type(std::string_view text) {
  const auto& table = alias_table();
  auto it = table.find(to_lower(text));
  return it == table.end() ? ActionType::Unknown : it->second;
}

// Exact, case-sensitive names only; for "Exec" the error reads "unknown variant `Exec`, expected
// one of `exec`, `fs_write`, …" through all fourteen names.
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

// Case-insensitive; any other text yields nullopt rather than a default effect.
std::optional<Effect> parse_effect(std::string_view text) {
  std::string lower = to_lower(text);
  if (lower == "allow") return Effect::Allow;
  if (lower == "deny") return Effect::Deny;
  if (lower == "prompt") return Effect::Prompt;
  return std::nullopt;
}

// Case-sensitive, unlike parse_effect; the texts are the same ones to_text(AuditDecision) writes.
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

// All four keys always appear, in the order read_scope lists them; an empty optional is written by
// the json_text helper.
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

// The first seven keys always appear; tool_name and allowed_actions are left out entirely when
// unset.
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

// params is embedded as compact JSON and action_type as its snake-case name from to_text.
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

namespace {

namespace sj = common::strict_json;

// Joins the decode path and message with ": " when a path is present, otherwise returns the
// message alone.
common::Error plain_error(const sj::DecodeError& error) {
  return common::Error{error.path.empty() ? error.what : error.path + ": " + error.what};
}

// Reads one value and then calls finish, so text left after the value is an error too; with_place
// picks the error's own message over plain_error's form.
template <typename T, typename F>
common::Result<T> decode_whole(std::string_view text, F read, bool with_place) {
  sj::Reader reader(text);
  T out;
  sj::MaybeError err = read(reader, out);
  if (!err) err = reader.finish();
  if (err) return with_place ? common::Error{err->message()} : plain_error(*err);
  return out;
}

}  // namespace

sj::MaybeError read_target_spec(sj::Reader& r, TargetSpec& out) {
  // out is reset first so keys missing from the text leave their members empty rather than stale.
  out = TargetSpec{};
  auto u16 = [](sj::Reader& rd, std::uint16_t& v) { return rd.read_u16(v); };
  auto list = [](sj::Reader& rd, std::vector<std::string>& v) { return rd.read_string_list(v); };
  const std::array<sj::Field, 9> fields{{
      {"path_glob", false, sj::optional_of(out.path_glob, sj::string_value)},
      {"host_pattern", false, sj::optional_of(out.host_pattern, sj::string_value)},
      {"cmd_pattern", false, sj::optional_of(out.cmd_pattern, sj::string_value)},
      {"port", false, sj::optional_of(out.port, u16)},
      {"protocol", false, sj::optional_of(out.protocol, sj::string_value)},
      {"config_key", false, sj::optional_of(out.config_key, sj::string_value)},
      {"secret_name", false, sj::optional_of(out.secret_name, sj::string_value)},
      {"tool_name", false, sj::optional_of(out.tool_name, sj::string_value), true},
      {"allowed_actions", false, sj::optional_of(out.allowed_actions, list), true},
  }};
  return r.read_record("TargetSpec", fields);
}

sj::MaybeError read_scope(sj::Reader& r, Scope& out) {
  // Reset first like read_target_spec; ttl_secs is read as 64 bits and max_uses as 32.
  out = Scope{};
  auto u32 = [](sj::Reader& rd, std::uint32_t& v) { return rd.read_u32(v); };
  auto u64 = [](sj::Reader& rd, std::uint64_t& v) { return rd.read_u64(v); };
  const std::array<sj::Field, 4> fields{{
      {"workspace_root", false, sj::optional_of(out.workspace_root, sj::string_value)},
      {"ttl_secs", false, sj::optional_of(out.ttl_secs, u64)},
      {"max_uses", false, sj::optional_of(out.max_uses, u32)},
      {"comment", false, sj::optional_of(out.comment, sj::string_value)},
  }};
  return r.read_record("Scope", fields);
}

common::Result<TargetSpec> target_spec_from_json_text(std::string_view text) {
  // Text input keeps the error's place in its message.
  return decode_whole<TargetSpec>(text, read_target_spec, true);
}

common::Result<Scope> scope_from_json_text(std::string_view text) {
  return decode_whole<Scope>(text, read_scope, true);
}

// A parsed value has no place of its own to report.
common::Result<TargetSpec> target_spec_from_json(const Json& value) {
  // The value is printed compactly and read back through the same strict reader, so a parsed Json
  // faces the same field checks as text.
  return decode_whole<TargetSpec>(common::to_compact(value), read_target_spec, false);
}

common::Result<Scope> scope_from_json(const Json& value) {
  return decode_whole<Scope>(common::to_compact(value), read_scope, false);
}

}  // namespace velmoran::core
