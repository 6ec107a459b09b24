// Listing and editing the policy rules.
#include "common/random.h"
#include "store_handler.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/text_forms.h"
#include "velmoran/service/api_requests.h"
#include "velmoran/service/record_json.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;

namespace {

// An unreadable target spec would become the empty spec, which matches every target.
std::optional<HttpResponse> read_target_spec_member(const std::optional<common::Json>& value,
                                                    core::TargetSpec& out) {
  if (!value) return std::nullopt;
  auto spec = core::target_spec_from_json(*value);
  if (!spec) return HttpResponse::error(400, "Invalid target_spec: " + spec.error().message);
  out = std::move(*spec);
  return std::nullopt;
}

core::Scope scope_or_empty(const common::Json& value) {
  auto scope = core::scope_from_json(value);
  return scope ? std::move(*scope) : core::Scope{};
}

HttpResponse rule_answer(unsigned status, const core::Rule& rule) {
  return HttpResponse::json(
      status, common::to_compact(common::Json{{"ok", true}, {"rule", rule_to_json(rule)}}));
}

template <typename T>
T* decoded_or(Decoded<T>& decoded, std::optional<HttpResponse>& rejection) {
  if (auto* r = std::get_if<Rejection>(&decoded)) {
    rejection = r->response();
    return nullptr;
  }
  return &std::get<T>(decoded);
}

}  // namespace

asio::awaitable<Reply> list_rules_handler(RequestContext& ctx) {
  auto work = [](core::PolicyDb& db) -> HttpResponse {
    auto rules = core::list_rules(db);
    if (!rules) return internal_error_response("list rules", rules.error());
    common::Json list = common::Json::array();
    for (const auto& rule : *rules) list.push_back(rule_to_json(rule));
    return json_ok(common::Json{{"rules", std::move(list)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> create_rule_handler(RequestContext& ctx) {
  auto decoded = decode_upsert_rule_request(ctx.request.body);
  std::optional<HttpResponse> rejection;
  auto* req = decoded_or(decoded, rejection);
  if (!req) co_return std::move(*rejection);
  core::Rule rule;
  if (auto bad = read_target_spec_member(req->target_spec, rule.target_spec)) co_return *bad;
  auto work = [req = std::move(*req), rule = std::move(rule)](core::PolicyDb& db) mutable {
    rule.created_at = rule.updated_at = common::now_utc();
    rule.id = req.id ? *req.id : common::uuid_v4();
    rule.effect = core::parse_effect(req.effect).value_or(core::Effect::Deny);
    rule.action_type = core::parse_action_type(req.action_type);
    rule.subject = req.subject.value_or("*");
    if (req.scope) rule.scope = scope_or_empty(*req.scope);
    rule.precedence = req.precedence.value_or(100);
    rule.enabled = req.enabled.value_or(true);
    rule.notes = req.notes;
    if (auto st = core::upsert_rule(db, rule); !st) {
      return internal_error_response("create rule", st.error());
    }
    return rule_answer(201, rule);
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> update_rule_handler(RequestContext& ctx) {
  auto decoded = decode_upsert_rule_request(ctx.request.body);
  std::optional<HttpResponse> rejection;
  auto* req = decoded_or(decoded, rejection);
  if (!req) co_return std::move(*rejection);
  std::optional<core::TargetSpec> spec;
  if (req->target_spec) {
    core::TargetSpec read;
    if (auto bad = read_target_spec_member(req->target_spec, read)) co_return *bad;
    spec = std::move(read);
  }
  auto work = [id = ctx.path_id, req = std::move(*req),
               spec = std::move(spec)](core::PolicyDb& db) {
    // Read and write as one: a rule deleted meanwhile stays deleted and this answers 404.
    auto tx = core::Transaction::begin(db, core::Transaction::Kind::Write);
    if (!tx) return internal_error_response("update rule", tx.error());
    auto stored = core::get_rule(db, id);
    if (!stored) return internal_error_response("get rule", stored.error());
    if (!stored->has_value()) return HttpResponse::error(404, "Rule not found");
    core::Rule rule = std::move(**stored);
    if (req.enabled) rule.enabled = *req.enabled;
    if (auto effect = core::parse_effect(req.effect)) rule.effect = *effect;
    rule.action_type = core::parse_action_type(req.action_type);
    if (req.subject) rule.subject = *req.subject;
    if (spec) rule.target_spec = *spec;
    if (req.scope) rule.scope = scope_or_empty(*req.scope);
    if (req.precedence) rule.precedence = *req.precedence;
    if (req.notes) rule.notes = req.notes;
    rule.updated_at = common::now_utc();
    if (auto st = core::upsert_rule(db, rule); !st) {
      return internal_error_response("update rule", st.error());
    }
    if (auto st = tx->commit(); !st) return internal_error_response("update rule", st.error());
    return rule_answer(200, rule);
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> delete_rule_handler(RequestContext& ctx) {
  auto work = [id = ctx.path_id](core::PolicyDb& db) {
    auto removed = core::delete_rule(db, id);
    if (!removed) return internal_error_response("delete rule", removed.error());
    if (!*removed) return HttpResponse::error(404, "Rule not found");
    return json_ok(common::Json{{"ok", true}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> toggle_rule_handler(RequestContext& ctx) {
  auto decoded = decode_json_body(ctx.request.body);
  std::optional<HttpResponse> rejection;
  auto* body = decoded_or(decoded, rejection);
  if (!body) co_return std::move(*rejection);
  // A body we cannot read must not switch a rule on, deny rules included.
  if (!body->is_object() || !body->contains("enabled") || !(*body)["enabled"].is_boolean()) {
    co_return HttpResponse::error(400, "enabled must be a boolean");
  }
  bool enabled = (*body)["enabled"].get<bool>();
  auto work = [id = ctx.path_id, enabled](core::PolicyDb& db) {
    auto changed = core::set_rule_enabled(db, id, enabled);
    if (!changed) return internal_error_response("toggle rule", changed.error());
    if (!*changed) return HttpResponse::error(404, "Rule not found");
    return json_ok(common::Json{{"ok", true}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
