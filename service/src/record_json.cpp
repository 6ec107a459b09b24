/*
 * Converts core records (rules, grants, secrets, audit entries and their parts) to API JSON
 * objects, and reads a Rule back through the strict JSON reader. Times go out as RFC 3339 text
 * with a Z offset and are parsed back from that text form. Absent optional values are mostly
 * written as explicit null, so the keys stay present. Rule reading declares each field with a
 * required flag and a callback that writes into the output record, and read_record drives those
 * callbacks.
 */
#include "velmoran/service/record_json.h"

#include <array>

#include "velmoran/core/text_forms.h"

namespace velmoran::service {
namespace sj = common::strict_json;
using common::Json;

namespace {

// An empty optional becomes JSON null rather than a missing key, so clients always see the field.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

sj::MaybeError read_time(sj::Reader& r, common::TimePoint& out) {
  std::string text;
  if (auto err = r.read_string(text)) return err;
  auto parsed = common::read_rfc3339(text);
  // Text that is not valid RFC 3339 becomes the reader's data error, carrying the parser's own
  // message.
  if (!parsed) return r.data_error(parsed.error().message);
  out = *parsed;
  return std::nullopt;
}

// read_rule casts the matched index straight to core::Effect, so this order must follow that enum;
// "deny", for example, yields index 1.
constexpr std::array<std::string_view, 3> kEffectNames = {"allow", "deny", "prompt"};

}  // namespace

// Every time in these objects goes through here, so they all carry the Z offset.
std::string api_time(common::TimePoint t) {
  return common::to_rfc3339(t, common::Offset::Z);
}

Json target_spec_to_json(const core::TargetSpec& spec) {
  Json out = Json::object();
  out["path_glob"] = or_null(spec.path_glob);
  out["host_pattern"] = or_null(spec.host_pattern);
  out["cmd_pattern"] = or_null(spec.cmd_pattern);
  out["port"] = or_null(spec.port);
  out["protocol"] = or_null(spec.protocol);
  out["config_key"] = or_null(spec.config_key);
  out["secret_name"] = or_null(spec.secret_name);
  // Unlike the fields above, tool_name and allowed_actions are left out entirely when absent
  // instead of being written as null.
  if (spec.tool_name) out["tool_name"] = *spec.tool_name;
  if (spec.allowed_actions) out["allowed_actions"] = *spec.allowed_actions;
  return out;
}

Json scope_to_json(const core::Scope& scope) {
  return Json{{"workspace_root", or_null(scope.workspace_root)},
              {"ttl_secs", or_null(scope.ttl_secs)},
              {"max_uses", or_null(scope.max_uses)},
              {"comment", or_null(scope.comment)}};
}

Json rule_to_json(const core::Rule& rule) {
  Json out = Json::object();
  out["id"] = rule.id;
  out["enabled"] = rule.enabled;
  out["effect"] = core::to_text(rule.effect);
  out["action_type"] = core::to_text(rule.action_type);
  out["subject"] = rule.subject;
  out["target_spec"] = target_spec_to_json(rule.target_spec);
  out["scope"] = scope_to_json(rule.scope);
  out["precedence"] = rule.precedence;
  out["created_at"] = api_time(rule.created_at);
  out["updated_at"] = api_time(rule.updated_at);
  out["notes"] = or_null(rule.notes);
  return out;
}

Json grant_to_json(const core::Grant& grant) {
  Json out = Json::object();
  out["id"] = grant.id;
  out["rule_like_spec"] = grant.rule_like_spec;
  out["decision"] = core::to_text(grant.decision);
  // Handled separately because the time must be formatted through api_time, which or_null cannot
  // do.
  out["expires_at"] = grant.expires_at ? Json(api_time(*grant.expires_at)) : Json(nullptr);
  out["remaining_uses"] = or_null(grant.remaining_uses);
  out["created_at"] = api_time(grant.created_at);
  return out;
}

Json secret_to_json(const core::Secret& secret) {
  Json out = Json::object();
  out["id"] = secret.id;
  out["name"] = secret.name;
  out["provider_type"] = core::to_text(secret.provider_type);
  out["metadata"] = secret.metadata;
  out["created_at"] = api_time(secret.created_at);
  out["updated_at"] = api_time(secret.updated_at);
  return out;
}

Json audit_entry_to_json(const core::AuditEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["seq"] = entry.seq;
  out["ts"] = api_time(entry.ts);
  out["correlation_id"] = or_null(entry.correlation_id);
  out["subject"] = or_null(entry.subject);
  out["action_type"] = core::to_text(entry.action_type);
  out["request_json"] = entry.request_json;
  out["decision"] = core::to_text(entry.decision);
  out["rule_id"] = or_null(entry.rule_id);
  out["rationale"] = entry.rationale;
  // result_json already holds JSON, so it is placed in as is, with null when it is absent.
  out["result_json"] = entry.result_json ? *entry.result_json : Json(nullptr);
  out["prev_hash"] = entry.prev_hash;
  out["entry_hash"] = entry.entry_hash;
  return out;
}

sj::MaybeError read_rule(sj::Reader& r, core::Rule& out) {
  // Resetting first means optional fields missing from the input, such as notes, end up at their
  // defaults instead of keeping earlier values.
  out = core::Rule{};
  auto effect = [&](sj::Reader& rd) -> sj::MaybeError {
    std::size_t index = 0;
    // read_variant gives the position of the matched name in kEffectNames, and that position is
    // cast directly to the enum.
    if (auto err = rd.read_variant(kEffectNames, index)) return err;
    out.effect = static_cast<core::Effect>(index);
    return std::nullopt;
  };
  auto action = [&](sj::Reader& rd) -> sj::MaybeError {
    // The same index-to-enum cast applies here, so the order of core's name list must match
    // ActionType.
    const auto& names = core::action_type_names();
    std::size_t index = 0;
    if (auto err = rd.read_variant(names, index)) return err;
    out.action_type = static_cast<core::ActionType>(index);
    return std::nullopt;
  };
  // The second member marks whether the field is required; only notes may be absent. The callbacks
  // write directly into out, so out may be partly filled when an error is returned.
  const std::array<sj::Field, 11> fields{{
      {"id", true, [&](sj::Reader& rd) { return rd.read_string(out.id); }},
      {"enabled", true, [&](sj::Reader& rd) { return rd.read_bool(out.enabled); }},
      {"effect", true, effect},
      {"action_type", true, action},
      {"subject", true, [&](sj::Reader& rd) { return rd.read_string(out.subject); }},
      {"target_spec", true,
       [&](sj::Reader& rd) { return core::read_target_spec(rd, out.target_spec); }},
      {"scope", true, [&](sj::Reader& rd) { return core::read_scope(rd, out.scope); }},
      {"precedence", true, [&](sj::Reader& rd) { return rd.read_i32(out.precedence); }},
      {"created_at", true, [&](sj::Reader& rd) { return read_time(rd, out.created_at); }},
      {"updated_at", true, [&](sj::Reader& rd) { return read_time(rd, out.updated_at); }},
      {"notes", false, sj::optional_of(out.notes, sj::string_value)},
  }};
  return r.read_record("Rule", fields);
}

}  // namespace velmoran::service
