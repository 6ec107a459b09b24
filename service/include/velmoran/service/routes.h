// The service's HTTP surface: every route this build serves and its handler.
#pragma once

#include "velmoran/core/records.h"
#include "velmoran/service/router.h"

namespace velmoran::service {

// Builds the route table that the server matches each request against. Every handler declared
// below has exactly the Handler signature, taking a RequestContext and yielding an awaitable
// Reply, so any of them can be stored directly in a Route.
Router build_router();

// Each handler receives the context by reference. The coroutine keeps that reference across its
// suspension points, so the caller's RequestContext, with the request, state and runtime it refers
// to, must outlive the awaitable until it completes. Inside a handler, ctx.path_id holds the
// decoded ":id" segment, and ctx.peer may be null.
boost::asio::awaitable<Reply> health_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> status_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> get_hook_heartbeat_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> record_hook_heartbeat_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> reset_hook_heartbeat_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> authorize_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> list_prompts_handler(RequestContext& ctx);
// Handlers that wait on a prompt decision or on events can register a Waker with ctx.peer when it
// is present. Without a peer they have no signal that the client has disconnected and can only
// stop at their own deadline.
boost::asio::awaitable<Reply> wait_prompt_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> decide_prompt_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> events_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> list_rules_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> create_rule_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> update_rule_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> delete_rule_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> toggle_rule_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> list_grants_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> delete_grant_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> list_audit_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> canary_decision_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> get_kill_switch_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> set_kill_switch_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> get_online_mode_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> set_online_mode_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> list_secrets_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> create_secret_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> delete_secret_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> inspect_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> export_policies_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> import_policies_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> apply_preset_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> get_velmoran_mode_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> set_velmoran_mode_handler(RequestContext& ctx);
boost::asio::awaitable<Reply> immutable_rules_handler(RequestContext& ctx);
// The handler list is flat. A handler's method, path, required access and body kind are not part
// of its declaration here; they are set where the handler is registered with Router::add.
boost::asio::awaitable<Reply> vault_status_handler(RequestContext& ctx);

// A rule of one of the fixed presets, with the request's time as both of its times.
core::Rule preset_rule(common::TimePoint now, std::string id, core::Effect effect,
                       core::ActionType action_type, std::int32_t precedence, std::string notes,
                       std::optional<std::string> path_glob);

}  // namespace velmoran::service
