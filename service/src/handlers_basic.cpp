// Health, status, hook heartbeat and the event stream.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/this_coro.hpp>

#include "api_support.h"
#include "async_waker.h"
#include "common/health_proof.h"
#include "common/time.h"
#include "decision_signature.h"
#include "online_window.h"
#include "runtime.h"
#include "store_access.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/text_forms.h"
#include "velmoran/service/routes.h"
#include "velmoran/service/version.h"

namespace velmoran::service {

namespace asio = boost::asio;

// Answers without touching the store, so it replies even when the database cannot be opened.
asio::awaitable<Reply> health_handler(RequestContext& ctx) {
  common::Json body = {{"api_version", kApiVersion},
                       {"ok", true},
                       {"service", kServiceName},
                       {"version", kServiceVersion}};
  // With a nonce, the answer proves that this service holds the admin token, and names the
  // key its decisions are signed with.
  if (auto nonce = health_nonce(ctx.request.query)) {
    // An engaged but empty nonce stands for a malformed one, answered 400.
    if (nonce->empty()) {
      co_return HttpResponse::error(400, "nonce must be 16 to 128 letters, digits, '-' or '_'");
    }
    const DecisionSigner* signer = ctx.state.decision_signer();
    // Without a signer, decision_key is answered empty and the proof is computed over that empty
    // key.
    const std::string key = signer != nullptr ? signer->public_key() : std::string();
    body["decision_key"] = key;
    // The proof is computed from the admin token, the caller's nonce and the key.
    body["proof"] = common::health_proof(ctx.state.config().token, *nonce, key);
  }
  co_return json_ok(body);
}

asio::awaitable<Reply> status_handler(RequestContext& ctx) {
  std::string db_path = ctx.state.db_path();
  // The path and state are captured by value because the lambda runs on a store thread through
  // run_store.
  auto work = [db_path, state = ctx.state]() -> HttpResponse {
    auto db = thread_store(db_path);
    if (!db) return internal_error_response("open db", db.error());
    // Settling first lets online_mode reflect a timed window that has already ended.
    settle_online_window_if_due(**db, state);
    auto kill = core::load_kill_switch(**db);
    auto online = core::load_online_mode(**db);
    auto mode = core::load_velmoran_mode(**db);
    auto pending = core::list_pending_prompts(**db);
    auto chain = core::verify_audit_chain(**db);
    // A load that fails falls back to a default (false, offline, 0 or velmoran) instead of failing
    // the whole status.
    common::Json body = {
        {"api_version", kApiVersion},
        {"chain_integrity_ok", chain ? chain->ok : false},
        {"db_path", db_path},
        {"kill_switch_enabled", kill ? *kill : false},
        {"online_mode",
         online ? std::string(core::format_online_mode(*online)) : std::string("offline")},
        {"pending_prompt_count", pending ? pending->size() : 0},
        {"velmoran_mode", mode ? *mode : std::string("velmoran")},
        {"version", kServiceVersion},
    };
    return json_ok(body);
  };
  HttpResponse response = co_await ctx.runtime.run_store(std::move(work));
  co_return response;
}

asio::awaitable<Reply> get_hook_heartbeat_handler(RequestContext& ctx) {
  // Relaxed ordering is enough here: the atomic is a lone timestamp that guards no other data.
  std::int64_t last = ctx.state.hook_heartbeat().load(std::memory_order_relaxed);
  // A value of 0 or less means no heartbeat since start or reset and is answered as age -1; for
  // example, last 1000 and now 4000 give an age of 3000 ms.
  std::int64_t age = last <= 0 ? -1 : common::unix_millis(common::now_utc()) - last;
  co_return json_ok(common::Json{{"age_ms", age}, {"last_heartbeat_ms", last}});
}

asio::awaitable<Reply> record_hook_heartbeat_handler(RequestContext& ctx) {
  ctx.state.hook_heartbeat().store(common::unix_millis(common::now_utc()),
                                   std::memory_order_relaxed);
  co_return json_ok(common::Json{{"ok", true}});
}

asio::awaitable<Reply> reset_hook_heartbeat_handler(RequestContext& ctx) {
  // Storing 0 makes the GET answer age -1 again until the next heartbeat arrives.
  ctx.state.hook_heartbeat().store(0, std::memory_order_relaxed);
  api_log()->info("Hook heartbeat reset (gateway restart)");
  co_return json_ok(common::Json{{"ok", true}});
}

asio::awaitable<Reply> events_handler(RequestContext& ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<AsyncWaker>(executor);
  EventStreamReply stream;
  // Subscribing fixes where the stream starts: only events published after this point are
  // delivered.
  stream.subscription = ctx.state.events().subscribe(waker);
  stream.waker = waker;
  co_return stream;
}

// Maps method and path to a handler, with its access level and whether a JSON body is decoded
// first; segments starting with ':' are read by the handlers as ctx.path_id.
Router build_router() {
  Router r;
  // Only /health is Open, so a client can probe the service before it holds a token.
  r.add("GET", "/health", Access::Open, BodyKind::None, health_handler);
  r.add("GET", "/api/status", Access::AdminOnly, BodyKind::None, status_handler);
  r.add("GET", "/api/hook_heartbeat", Access::AdminOnly, BodyKind::None,
        get_hook_heartbeat_handler);
  r.add("POST", "/api/hook_heartbeat", Access::AdminOrPlugin, BodyKind::None,
        record_hook_heartbeat_handler);
  r.add("POST", "/api/hook_heartbeat/reset", Access::AdminOnly, BodyKind::None,
        reset_hook_heartbeat_handler);
  // A plugin token may only post heartbeats, authorize and wait on a prompt; listing and deciding
  // prompts need the admin.
  r.add("POST", "/api/authorize", Access::AdminOrPlugin, BodyKind::Json, authorize_handler);
  r.add("GET", "/api/prompts/pending", Access::AdminOnly, BodyKind::None, list_prompts_handler);
  r.add("GET", "/api/prompts/:id/wait", Access::AdminOrPlugin, BodyKind::None, wait_prompt_handler);
  r.add("POST", "/api/prompts/:id/decide", Access::AdminOnly, BodyKind::Json,
        decide_prompt_handler);
  r.add("GET", "/api/rules", Access::AdminOnly, BodyKind::None, list_rules_handler);
  r.add("POST", "/api/rules", Access::AdminOnly, BodyKind::Json, create_rule_handler);
  r.add("PUT", "/api/rules/:id", Access::AdminOnly, BodyKind::Json, update_rule_handler);
  r.add("DELETE", "/api/rules/:id", Access::AdminOnly, BodyKind::None, delete_rule_handler);
  r.add("POST", "/api/rules/:id/toggle", Access::AdminOnly, BodyKind::Json, toggle_rule_handler);
  r.add("GET", "/api/grants", Access::AdminOnly, BodyKind::None, list_grants_handler);
  r.add("DELETE", "/api/grants/:id", Access::AdminOnly, BodyKind::None, delete_grant_handler);
  r.add("GET", "/api/audit", Access::AdminOnly, BodyKind::None, list_audit_handler);
  r.add("GET", "/api/enforcement-canary/:nonce", Access::AdminOnly, BodyKind::None,
        canary_decision_handler);
  r.add("GET", "/api/killswitch", Access::AdminOnly, BodyKind::None, get_kill_switch_handler);
  r.add("POST", "/api/killswitch", Access::AdminOnly, BodyKind::Json, set_kill_switch_handler);
  r.add("GET", "/api/online-mode", Access::AdminOnly, BodyKind::None, get_online_mode_handler);
  r.add("POST", "/api/online-mode", Access::AdminOnly, BodyKind::Json, set_online_mode_handler);
  r.add("GET", "/api/secrets", Access::AdminOnly, BodyKind::None, list_secrets_handler);
  r.add("POST", "/api/secrets", Access::AdminOnly, BodyKind::Json, create_secret_handler);
  r.add("DELETE", "/api/secrets/:id", Access::AdminOnly, BodyKind::None, delete_secret_handler);
  r.add("POST", "/api/inspect", Access::AdminOnly, BodyKind::Json, inspect_handler);
  r.add("GET", "/api/policies/export", Access::AdminOnly, BodyKind::None, export_policies_handler);
  r.add("POST", "/api/policies/import", Access::AdminOnly, BodyKind::Json, import_policies_handler);
  r.add("POST", "/api/presets/apply", Access::AdminOnly, BodyKind::Json, apply_preset_handler);
  r.add("GET", "/api/velmoran-mode", Access::AdminOnly, BodyKind::None, get_velmoran_mode_handler);
  r.add("POST", "/api/velmoran-mode", Access::AdminOnly, BodyKind::Json, set_velmoran_mode_handler);
  r.add("GET", "/api/immutable-rules", Access::AdminOnly, BodyKind::None, immutable_rules_handler);
  r.add("GET", "/api/vault/status", Access::AdminOnly, BodyKind::None, vault_status_handler);
  // Admin-only, since the stream carries the audit and prompt events of every request.
  r.add("GET", "/api/events", Access::AdminOnly, BodyKind::None, events_handler);
  return r;
}

}  // namespace velmoran::service
