// The kill switch, the online mode and the velmoran mode.
#include "online_window.h"
#include "store_handler.h"
#include "velmoran/core/text_forms.h"
#include "velmoran/service/api_requests.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;

asio::awaitable<Reply> get_kill_switch_handler(RequestContext& ctx) {
  auto work = [](core::PolicyDb& db) {
    auto enabled = core::load_kill_switch(db);
    if (!enabled) return internal_error_response("get kill switch", enabled.error());
    return json_ok(common::Json{{"enabled", *enabled}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> set_kill_switch_handler(RequestContext& ctx) {
  auto decoded = decode_json_body(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  // A safety switch must never be turned off by a body we cannot read.
  const auto& body = std::get<common::Json>(decoded);
  if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
    co_return HttpResponse::error(400, "enabled must be a boolean");
  }
  bool enabled = body["enabled"].get<bool>();
  auto work = [state = ctx.state, enabled](core::PolicyDb& db) {
    if (auto st = core::store_kill_switch(db, enabled); !st) {
      return internal_error_response("set kill switch", st.error());
    }
    state.publish_event(KillSwitchChangedEvent{enabled});
    api_log()->info("Kill switch: {}", enabled);
    return json_ok(common::Json{{"ok", true}, {"enabled", enabled}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> get_online_mode_handler(RequestContext& ctx) {
  auto work = [state = ctx.state](core::PolicyDb& db) {
    settle_online_window_if_due(db, state);
    auto mode = core::load_online_mode(db);
    if (!mode) return internal_error_response("get online mode", mode.error());
    return json_ok(common::Json{{"mode", core::to_text(*mode)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> set_online_mode_handler(RequestContext& ctx) {
  auto decoded = decode_set_online_mode_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  auto req = std::get<SetOnlineModeRequest>(decoded);
  auto work = [state = ctx.state, req](core::PolicyDb& db) {
    auto mode = core::parse_online_mode(req.mode);
    std::optional<common::TimePoint> ends_at;
    if (req.ttl_secs) ends_at = add_time_delta(common::now_utc(), *req.ttl_secs);
    if (auto st = set_online_mode_with_window(db, state, mode, ends_at); !st) {
      return internal_error_response("set online mode", st.error());
    }
    std::string text(core::to_text(mode));
    state.publish_event(OnlineModeChangedEvent{text});
    api_log()->info("Online mode: {}", text);
    return json_ok(common::Json{{"ok", true}, {"mode", text}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> get_velmoran_mode_handler(RequestContext& ctx) {
  auto work = [](core::PolicyDb& db) {
    auto mode = core::load_velmoran_mode(db);
    if (!mode) return internal_error_response("get velmoran mode", mode.error());
    return json_ok(common::Json{{"mode", *mode}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> set_velmoran_mode_handler(RequestContext& ctx) {
  auto decoded = decode_set_velmoran_mode_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  std::string mode = std::get<SetVelmoranModeRequest>(decoded).mode;
  if (mode != "velmoran" && mode != "full_dravimor") {
    co_return HttpResponse::error(400, "mode must be 'velmoran' or 'full_dravimor'");
  }
  auto work = [state = ctx.state, mode](core::PolicyDb& db) {
    if (auto st = core::store_velmoran_mode(db, mode); !st) {
      return internal_error_response("set velmoran mode", st.error());
    }
    state.publish_event(VelmoranModeChangedEvent{mode});
    api_log()->info("Velmoran mode: {}", mode);
    return json_ok(common::Json{{"ok", true}, {"mode", mode}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
