/*
 * Decodes request bodies and audit query strings into typed request records. Each body decoder
 * builds a local record and a fixed table of field readers whose lambdas write straight into that
 * record's members by reference. It passes the table and the record's name to the strict JSON
 * decode_record, and turns any error into a body rejection. The audit query decoder walks the
 * query pairs itself, parses integers with its own checks, and answers with a query rejection.
 */
#include "velmoran/service/api_requests.h"

#include <array>
#include <charconv>

#include "common/strict_json.h"
#include "velmoran/service/record_json.h"

namespace velmoran::service {
namespace sj = common::strict_json;
namespace {

// Reads any JSON value into an optional member. A JSON null resets the optional, so an explicit
// null ends up the same as a field that was never sent. The returned function captures `out` by
// reference, so it must not be called after the record it writes into is gone; every decoder here
// uses it only within its own call.
std::function<sj::MaybeError(sj::Reader&)> any_or_absent(std::optional<common::Json>& out) {
  return [&out](sj::Reader& r) -> sj::MaybeError {
    common::Json value;
    if (auto err = r.read_any(value)) return err;
    if (value.is_null()) {
      out.reset();
    } else {
      out = std::move(value);
    }
    return std::nullopt;
  };
}

// These wrappers turn the Reader's typed reads into the one-argument callable form that a field
// table expects.
std::function<sj::MaybeError(sj::Reader&)> text(std::string& out) {
  return [&out](sj::Reader& r) { return r.read_string(out); };
}

std::function<sj::MaybeError(sj::Reader&)> optional_text(std::optional<std::string>& out) {
  return [&out](sj::Reader& r) { return r.read_optional_string(out); };
}

// Signed decimal with an optional leading sign, in the integer parser's own words.
std::variant<std::int64_t, std::string> parse_i64_text(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  // The sign is stripped before the digit check and then re-added only when it is '-', because
  // std::from_chars does not accept a leading '+'. For example, "+42" becomes "42" and parses to
  // 42, while "-" alone is reported as an invalid digit.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
  }
  // The digits are checked here because from_chars would stop at the first non-digit and still
  // succeed on the prefix. With this check, "12a" is rejected instead of parsing as 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  std::string signed_text;
  if (negative) signed_text.push_back('-');
  signed_text.append(digits);
  std::int64_t value = 0;
  auto [p, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Because the '-' is put back before parsing, "-9223372036854775808" fits in int64, while
  // "9223372036854775808" overflows and is reported as too large.
  if (ec == std::errc::result_out_of_range) {
    return std::string(negative ? "number too small to fit in target type"
                                : "number too large to fit in target type");
  }
  return value;
}

}  // namespace

// The two small lambdas adapt read_bool and read_i32 for optional_of, which fills an optional
// member only when its field is present.
Decoded<UpsertRuleRequest> decode_upsert_rule_request(std::string_view body) {
  UpsertRuleRequest out;
  auto boolean = [](sj::Reader& r, bool& v) { return r.read_bool(v); };
  auto i32 = [](sj::Reader& r, std::int32_t& v) { return r.read_i32(v); };
  const std::array<sj::Field, 9> fields{{
      {"id", false, optional_text(out.id)},
      {"enabled", false, sj::optional_of(out.enabled, boolean)},
      {"effect", true, text(out.effect)},
      {"action_type", true, text(out.action_type)},
      {"subject", false, optional_text(out.subject)},
      {"target_spec", false, any_or_absent(out.target_spec)},
      {"scope", false, any_or_absent(out.scope)},
      {"precedence", false, sj::optional_of(out.precedence, i32)},
      {"notes", false, optional_text(out.notes)},
  }};
  if (auto err = sj::decode_record(body, "UpsertRuleRequest", fields)) return body_rejection(*err);
  return out;
}

// The "rules" field is read as a sequence. Each element goes through read_rule, the same reader
// used for Rule records elsewhere, and the first element that fails stops the whole decode.
Decoded<ImportPoliciesRequest> decode_import_policies_request(std::string_view body) {
  ImportPoliciesRequest out;
  auto rules = [&](sj::Reader& r) -> sj::MaybeError {
    // The list is read as a sequence of Rule records, each with its own strict rules.
    std::vector<core::Rule> list;
    auto element = [&](sj::Reader& rd) -> sj::MaybeError {
      core::Rule rule;
      if (auto err = read_rule(rd, rule)) return err;
      list.push_back(std::move(rule));
      return std::nullopt;
    };
    if (auto err = r.read_sequence(element)) return err;
    // The list is assigned only after every element has been read, so the member never holds a
    // partial list.
    out.rules = std::move(list);
    return std::nullopt;
  };
  auto boolean = [](sj::Reader& r, bool& v) { return r.read_bool(v); };
  const std::array<sj::Field, 2> fields{{
      {"rules", true, rules},
      {"replace", false, sj::optional_of(out.replace, boolean)},
  }};
  if (auto err = sj::decode_record(body, "ImportPoliciesRequest", fields)) {
    return body_rejection(*err);
  }
  return out;
}

Decoded<ApplyPresetRequest> decode_apply_preset_request(std::string_view body) {
  ApplyPresetRequest out;
  const std::array<sj::Field, 2> fields{{
      {"preset", true, text(out.preset)},
      {"workspace_root", false, optional_text(out.workspace_root)},
  }};
  if (auto err = sj::decode_record(body, "ApplyPresetRequest", fields)) return body_rejection(*err);
  return out;
}

// The "metadata" field is read with read_any directly, not through any_or_absent, so an explicit
// JSON null is kept as a null value.
Decoded<UpsertSecretRequest> decode_upsert_secret_request(std::string_view body) {
  UpsertSecretRequest out;
  const std::array<sj::Field, 3> fields{{
      {"name", true, text(out.name)},
      {"provider_type", false, optional_text(out.provider_type)},
      {"metadata", false, [&](sj::Reader& r) { return r.read_any(out.metadata); }},
  }};
  if (auto err = sj::decode_record(body, "UpsertSecretRequest", fields)) {
    return body_rejection(*err);
  }
  return out;
}

// The "ttl_secs" field fills an optional unsigned 64-bit value, so a negative number cannot reach
// it.
Decoded<SetOnlineModeRequest> decode_set_online_mode_request(std::string_view body) {
  SetOnlineModeRequest out;
  const std::array<sj::Field, 2> fields{{
      {"mode", true, text(out.mode)},
      {"ttl_secs", false, [&](sj::Reader& r) { return r.read_optional_u64(out.ttl_secs); }},
  }};
  if (auto err = sj::decode_record(body, "SetOnlineModeRequest", fields)) {
    return body_rejection(*err);
  }
  return out;
}

Decoded<SetVelmoranModeRequest> decode_set_velmoran_mode_request(std::string_view body) {
  SetVelmoranModeRequest out;
  const std::array<sj::Field, 1> fields{{
      {"mode", true, text(out.mode)},
  }};
  if (auto err = sj::decode_record(body, "SetVelmoranModeRequest", fields)) {
    return body_rejection(*err);
  }
  return out;
}

Decoded<InspectRequest> decode_inspect_request(std::string_view body) {
  InspectRequest out;
  const std::array<sj::Field, 4> fields{{
      {"subject", false, optional_text(out.subject)},
      {"action_type", true, text(out.action_type)},
      {"tool_name", false, optional_text(out.tool_name)},
      {"params", false, any_or_absent(out.params)},
  }};
  if (auto err = sj::decode_record(body, "InspectRequest", fields)) return body_rejection(*err);
  return out;
}

// Accepts any JSON value with no record shape. Only the strict parse itself can reject the body.
Decoded<common::Json> decode_json_body(std::string_view body) {
  common::Json out;
  if (auto err = sj::parse_value(body, out)) return body_rejection(*err);
  return out;
}

// Unknown names in the query are skipped silently. A repeated known name is refused, so
// "limit=5&limit=6" answers "duplicate field `limit`". The limit and offset may be negative at
// this point; any range check is left to the caller.
Decoded<AuditQuery> decode_audit_query(std::string_view query) {
  AuditQuery out;
  bool seen_limit = false;
  bool seen_offset = false;
  bool seen_action = false;
  bool seen_subject = false;
  // Returns true only the first time it is called for a given flag, and marks the flag as seen.
  auto once = [](bool& seen) {
    bool first = !seen;
    seen = true;
    return first;
  };
  for (const auto& [name, value] : query_pairs(query)) {
    if (name == "limit" || name == "offset") {
      if (!once(name == "limit" ? seen_limit : seen_offset)) {
        return query_rejection("duplicate field `" + name + "`");
      }
      // The integer parser's message is passed on unchanged. For example, "limit=" yields "cannot
      // parse integer from empty string".
      auto parsed = parse_i64_text(value);
      if (auto* message = std::get_if<std::string>(&parsed)) return query_rejection(*message);
      (name == "limit" ? out.limit : out.offset) = std::get<std::int64_t>(parsed);
    } else if (name == "action_type" || name == "subject") {
      if (!once(name == "action_type" ? seen_action : seen_subject)) {
        return query_rejection("duplicate field `" + name + "`");
      }
      (name == "action_type" ? out.action_type : out.subject) = value;
    }
  }
  return out;
}

}  // namespace velmoran::service
