// The enforcement plugin's road: authorize, the pending list, waiting on and deciding prompts.
#include <utility>  // before Asio (Boost 1.74)
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "api_support.h"
#include "async_waker.h"
#include "common/random.h"
#include "decision_signature.h"
#include "online_window.h"
#include "runtime.h"
#include "store_access.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/audit_writer.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/text_forms.h"
#include "velmoran/service/request_decoding.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;

namespace {

// An absent optional text becomes JSON null.
common::Json optional_json(const std::optional<std::string>& text) {
  return text ? common::Json(*text) : common::Json(nullptr);
}

common::Json prompt_to_json(const core::Prompt& prompt) {
  // The stored request text is parsed leniently, and one that cannot be parsed is sent as null
  // rather than failing the list.
  auto request = common::parse_lenient(prompt.request_json);
  return common::Json{
      {"id", prompt.id},
      {"correlation_id", optional_json(prompt.correlation_id)},
      {"action_type", prompt.action_type},
      {"subject", optional_json(prompt.subject)},
      {"created_at", prompt.created_at},
      {"expires_at", prompt.expires_at},
      {"request", request ? std::move(*request) : common::Json(nullptr)},
  };
}

// The shape shared by every answer of wait_prompt_handler: a status, the decision and the scope.
common::Json wait_answer(std::string_view status, std::string_view decision,
                         const std::optional<std::string>& scope) {
  return common::Json{{"status", std::string(status)},
                      {"decision", std::string(decision)},
                      {"scope", optional_json(scope)}};
}

// The decision and the audit record for it, or the answer when evaluation failed.
struct Evaluated {
  core::PolicyDecision decision;
  core::AuditRecord record;
};

// Uses this thread's store connection; on failure it returns the error response instead, so
// callers branch with get_if. record.id is left unset here.
std::variant<Evaluated, HttpResponse> evaluate_request(const ServiceState& state,
                                                       const core::ActionRequest& request) {
  auto db = thread_store(state.db_path());
  if (!db) return internal_error_response("open db", db.error());
  auto decision = core::evaluate_policy(**db, request, state.service_files());
  if (!decision) return internal_error_response("policy evaluation", decision.error());
  core::AuditRecord record;
  record.correlation_id = request.correlation_id;
  record.subject = request.subject;
  record.action_type = request.action_type;
  record.request = request.params;
  // The audit decision is derived from the effect, and set_prompt_audit_decision later rewrites it
  // for a prompt.
  record.decision = core::audit_decision_of(decision->effect);
  record.rule_id = decision->rule_id;
  record.rationale = decision->rationale;
  return Evaluated{std::move(*decision), std::move(record)};
}

// The prompt for a decision that asks the user, stored with its audit entry.
core::NewPrompt new_prompt(const ServiceState& state, const core::ActionRequest& request) {
  core::NewPrompt prompt;
  prompt.id = common::uuid_v4();
  prompt.correlation_id = request.correlation_id;
  prompt.subject = request.subject;
  prompt.action_type = request.action_type;
  prompt.created_at = common::now_utc();
  // For example, a prompt_timeout_secs of 120 makes the prompt expire 120 s after it was created.
  prompt.expires_at = add_time_delta(prompt.created_at, state.config().prompt_timeout_secs);
  prompt.request = request;
  return prompt;
}

// A write, rare: only when a timed online window may have ended.
bool settle_window(const ServiceState& state) {
  // The result tells only whether the store could be opened, not whether settling succeeded.
  auto db = thread_store(state.db_path());
  if (db) settle_online_window(**db, state, common::now_utc());
  return db.ok();
}

HttpResponse authorize_answer(const core::PolicyDecision& decision,
                              const std::optional<std::string>& prompt_id,
                              const std::string& log_id) {
  // OrderedJson keeps keys in insertion order, so the signed body always has the same field order.
  common::OrderedJson body = common::OrderedJson::object();
  body["decision"] = std::string(core::to_text(decision.effect));
  body["rule_id"] =
      decision.rule_id ? common::OrderedJson(*decision.rule_id) : common::OrderedJson(nullptr);
  body["rationale"] = decision.rationale;
  body["prompt_id"] = prompt_id ? common::OrderedJson(*prompt_id) : common::OrderedJson(nullptr);
  body["log_id"] = log_id;
  return HttpResponse::json(200, common::to_compact(body));
}

// The scope stored on the prompt: any "ttl..." scope becomes "ttl:<seconds>".
std::string stored_scope(const DecideRequest& req) {
  // Any scope beginning with ttl becomes ttl:<n>: with ttl_secs 600 it is ttl:600, and without
  // ttl_secs it is ttl:3600.
  if (req.scope.compare(0, 3, "ttl") == 0) {
    return "ttl:" + std::to_string(req.ttl_secs.value_or(3600));
  }
  return req.scope;
}

HttpResponse decide_work(const ServiceState& state, const std::string& id,
                         const DecideRequest& req) {
  auto db = thread_store(state.db_path());
  if (!db) return internal_error_response("open db", db.error());
  std::string scope = stored_scope(req);
  // A false result means nothing changed, answered 404 for an unknown or already decided prompt.
  auto changed = core::decide_prompt(**db, id, req.decision, scope);
  if (!changed) return internal_error_response("resolve prompt", changed.error());
  if (!*changed) return HttpResponse::error(404, "Prompt not found or already decided");

  bool is_ttl = req.scope.compare(0, 3, "ttl") == 0;
  // Only an allow with scope always or a ttl scope creates a standing grant; a deny or any other
  // scope leaves none.
  if (req.decision == "allow" && (req.scope == "always" || is_ttl)) {
    auto now = common::now_utc();
    std::optional<common::TimePoint> expires_at;
    // ttl_secs sets an expiry even when the scope is always, and always without ttl_secs leaves
    // expires_at unset.
    if (req.ttl_secs) {
      expires_at = add_time_delta(now, *req.ttl_secs);
    } else if (is_ttl) {
      expires_at = add_time_delta(now, 3600);  // the stored scope says ttl:3600
    }
    // The grant matches the prompt's action type and the tool named in its stored request, or "*"
    // when that request has no string tool_name. The result of the insert is discarded.
    if (auto prompt = core::get_prompt(**db, id); prompt && prompt->has_value()) {
      auto request = common::parse_lenient((*prompt)->request_json).value_or(nullptr);
      common::Json tool = "*";
      if (request.is_object() && request.contains("tool_name") &&
          request["tool_name"].is_string()) {
        tool = request["tool_name"];
      }
      core::Grant grant;
      grant.id = common::uuid_v4();
      grant.rule_like_spec =
          common::Json{{"action_type", (*prompt)->action_type}, {"tool_name", tool}};
      grant.decision = core::GrantDecision::Allow;
      grant.expires_at = expires_at;
      grant.created_at = now;
      (void)core::insert_grant(**db, grant);
    }
  }

  // The prompt is read again so its audit entry can be rewritten by correlation id; a prompt
  // without a correlation id keeps its audit decision unchanged.
  if (auto prompt = core::get_prompt(**db, id); prompt && prompt->has_value()) {
    if (const auto& correlation = (*prompt)->correlation_id) {
      (void)core::set_prompt_audit_decision(**db, *correlation,
                                            req.decision == "allow"
                                                ? core::AuditDecision::PromptAllow
                                                : core::AuditDecision::PromptDeny);
    }
  }
  // Resolving wakes any wait_prompt_handler registered for this id, and it comes after the store
  // write.
  state.waiters().resolve(id, req.decision, scope);
  state.publish_event(PromptDecidedEvent{id, req.decision});
  api_log()->info("Prompt {} decided: {} ({})", id, req.decision, scope);
  return json_ok(common::Json{{"ok", true}, {"prompt_id", id}, {"decision", req.decision}});
}

}  // namespace

asio::awaitable<Reply> authorize_handler(RequestContext& ctx) {
  auto decoded = decode_authorize_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  const Runtime::Deciding deciding = ctx.runtime.start_decision();
  auto& body = std::get<AuthorizeRequest>(decoded);
  core::ActionRequest request;
  // A request without a request_id gets a fresh one.
  request.request_id = body.request_id ? *body.request_id : common::uuid_v4();
  request.correlation_id = std::move(body.correlation_id);
  request.subject = std::move(body.subject);
  request.session_key = std::move(body.session_key);
  request.action_type = core::parse_action_type(body.action_type);
  request.original_action = body.action_type;
  request.tool_name = std::move(body.tool_name);
  request.params = std::move(body.params);
  request.description = std::move(body.description);
  const ServiceState& state = ctx.state;
  // Work for run_store is named first: GCC 12 destroys a temporary inside co_await twice.
  if (online_window_due(state)) {
    auto settle = [state] { return settle_window(state); };
    co_await ctx.runtime.run_store(std::move(settle));
  }
  // Evaluation only reads the store, and WAL readers never wait on writers, so it runs on
  // this thread: no hand-over before the audit append, which waits without a thread.
  auto evaluated = evaluate_request(state, request);
  if (auto* failed = std::get_if<HttpResponse>(&evaluated)) co_return std::move(*failed);
  // These references stay valid because evaluated lives until the handler returns.
  const core::PolicyDecision& decision = std::get<Evaluated>(evaluated).decision;
  core::AuditRecord& record = std::get<Evaluated>(evaluated).record;
  const bool prompts = decision.effect == core::Effect::Prompt;
  // An answer without a prompt is signed before its entry is queued (the entry's id is chosen
  // here), so nothing but sending it is left once the entry is reported durable; it is sent
  // only then.
  std::optional<HttpResponse> signed_early;
  std::optional<core::NewPrompt> prompt;
  std::optional<std::string> prompt_id;
  // A prompt's answer needs the entry id from the writer, so it is built after the append;
  // otherwise record.id is chosen here so the answer can be signed before the append.
  if (prompts) {
    prompt = new_prompt(state, request);
    prompt_id = prompt->id;
  } else {
    record.id = common::uuid_v4();
    signed_early = authorize_answer(decision, std::nullopt, record.id);
    sign_decision(*signed_early, ctx);
  }
  // A prompt is stored in its entry's transaction: one commit and one flush, never an entry
  // that asks the user without the prompt it names.
  auto entry =
      co_await ctx.runtime.append_audit(state.audit_writer(), std::move(record), std::move(prompt));
  // If the append fails, the answer is an error even when a signed decision is ready, so a
  // decision is never sent without its entry.
  if (!entry) co_return internal_error_response("audit log", entry.error());
  std::string action = std::string(core::to_text(request.action_type));
  // Events are published only after the entry is durable, and they carry its id and seq.
  state.publish_event(
      AuditEntryEvent{entry->id, entry->seq, action,
                      std::string(core::to_text(core::audit_decision_of(decision.effect)))});
  if (prompt_id) {
    state.publish_event(PromptPendingEvent{*prompt_id, action, request.tool_name, request.subject});
    api_log()->info("Prompt created: id={} action={} tool={}", *prompt_id, action,
                    request.tool_name);
  }
  api_log()->info("Authorize: action={} tool={} decision={}", action, request.tool_name,
                  core::to_text(decision.effect));
  if (signed_early) co_return std::move(*signed_early);
  HttpResponse answer = authorize_answer(decision, prompt_id, entry->id);
  sign_decision(answer, ctx);
  co_return answer;
}

asio::awaitable<Reply> list_prompts_handler(RequestContext& ctx) {
  auto work = [db_path = ctx.state.db_path()]() -> HttpResponse {
    auto db = thread_store(db_path);
    if (!db) return internal_error_response("open db", db.error());
    auto prompts = core::list_pending_prompts(**db);
    if (!prompts) return internal_error_response("list prompts", prompts.error());
    common::Json list = common::Json::array();
    for (const auto& p : *prompts) list.push_back(prompt_to_json(p));
    return json_ok(common::Json{{"prompts", std::move(list)}});
  };
  HttpResponse response = co_await ctx.runtime.run_store(std::move(work));
  co_return response;
}

asio::awaitable<Reply> wait_prompt_handler(RequestContext& ctx) {
  auto decoded = decode_wait_query(ctx.request.query);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  // Defaults to the configured prompt timeout; a request above kMaxDelaySecs waits only that long,
  // though the time-out log still names the requested value.
  std::uint64_t timeout_secs =
      std::get<WaitQuery>(decoded).timeout_secs.value_or(ctx.state.config().prompt_timeout_secs);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::min(timeout_secs, kMaxDelaySecs));

  // Register before reading the prompt, so a decision made in between still reaches us.
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<AsyncWaker>(executor);
  auto& waiters = ctx.state.waiters();
  const std::string id = ctx.path_id;
  auto slot = waiters.register_waiter(id, waker);

  struct Lookup {
    std::optional<HttpResponse> answer;  // set when no wait is needed
  };
  // Runs on a store thread; an empty answer means the prompt exists and is still undecided.
  auto find = [db_path = ctx.state.db_path(), id]() -> Lookup {
    auto db = thread_store(db_path);
    if (!db) return {internal_error_response("open db", db.error())};
    auto prompt = core::get_prompt(**db, id);
    if (!prompt) return {internal_error_response("get prompt", prompt.error())};
    if (!prompt->has_value()) return {HttpResponse::error(404, "Prompt not found")};
    const auto& p = **prompt;
    // A prompt that is already decided is answered at once with its stored decision and scope.
    if (p.decision) return {json_ok(wait_answer("decided", *p.decision, p.decision_scope))};
    return {};
  };
  Lookup lookup = co_await ctx.runtime.run_store(std::move(find));
  if (lookup.answer) {
    // Both the early return and the normal end unregister, so the slot never outlives this
    // request.
    waiters.unregister(id, slot);
    sign_decision(*lookup.answer, ctx);
    co_return std::move(*lookup.answer);
  }

  // A client that gives up frees its waiter at once instead of at the time-out.
  if (ctx.peer) ctx.peer->watch(waker);
  bool timed_out = false;
  // Loops because the waker can fire without a decision (for example, on the peer watch), so every
  // pass checks done and gone again.
  while (!slot->done()) {
    if (ctx.peer && ctx.peer->gone()) break;
    if (!co_await waker->wait_until(deadline)) {
      // A deadline counts as a time-out only if the decision did not land at the same moment.
      timed_out = !slot->done();
      break;
    }
  }
  waiters.unregister(id, slot);
  // A decision that arrived, even at the deadline, takes precedence over the time-out.
  if (auto answer = slot->answer()) {
    HttpResponse decided = json_ok(wait_answer("decided", answer->decision, answer->scope));
    sign_decision(decided, ctx);
    co_return decided;
  }
  if (ctx.peer && ctx.peer->gone()) {
    api_log()->debug("Prompt {} wait ended: the client went away", id);
  }
  if (timed_out) api_log()->warn("Prompt {} timed out after {}s \u2192 deny", id, timeout_secs);
  // A time-out and a departed client both answer deny with scope once, signed like any decision.
  HttpResponse timeout = json_ok(wait_answer("timeout", "deny", std::string("once")));
  sign_decision(timeout, ctx);
  co_return timeout;
}

asio::awaitable<Reply> decide_prompt_handler(RequestContext& ctx) {
  auto decoded = decode_decide_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  auto& req = std::get<DecideRequest>(decoded);
  // Any decision other than allow or deny is rejected before the store is touched.
  if (req.decision != "allow" && req.decision != "deny") {
    co_return HttpResponse::error(400, "decision must be 'allow' or 'deny'");
  }
  // State, id and the request are captured by value because decide_work runs on a store thread.
  auto work = [state = ctx.state, id = ctx.path_id, req = std::move(req)]() {
    return decide_work(state, id, req);
  };
  HttpResponse response = co_await ctx.runtime.run_store(std::move(work));
  co_return response;
}

}  // namespace velmoran::service
