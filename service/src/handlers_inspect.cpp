// A dry run of the policy for one action: the same evaluation as authorize, nothing written.
#include "online_window.h"
#include "store_handler.h"
#include "velmoran/core/effective_permissions.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/core/matching.h"
#include "velmoran/core/text_forms.h"
#include "velmoran/service/api_requests.h"
#include "velmoran/service/record_json.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;

asio::awaitable<Reply> inspect_handler(RequestContext& ctx) {
  auto decoded = decode_inspect_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  auto& body = std::get<InspectRequest>(decoded);
  core::ActionRequest request;
  request.request_id = "inspect";
  request.subject = body.subject;
  request.action_type = core::parse_action_type(body.action_type);
  request.original_action = body.action_type;
  request.tool_name = body.tool_name.value_or("inspect");
  request.params = body.params ? std::move(*body.params) : common::Json(nullptr);
  auto work = [state = ctx.state, request = std::move(request)](core::PolicyDb& db) {
    // The online mode an authorize would see right now.
    settle_online_window_if_due(db, state);
    auto decision = core::evaluate_policy(db, request, state.service_files());
    if (!decision) return internal_error_response("evaluate", decision.error());
    auto effective =
        core::effective_permissions(db, request.subject.value_or("*"), request.action_type);
    if (!effective) return internal_error_response("effective permissions", effective.error());
    // A rule aimed at a folder is listed only when this request's path lies in it: the screen
    // shows what applies here, not every rule of the action type.
    const auto targets = core::request_targets(request);
    common::Json rules = common::Json::array();
    for (const auto& rule : effective->matching_rules) {
      const auto& glob = rule.target_spec.path_glob;
      if (glob && !(targets.path && core::path_matches_glob(*targets.path, *glob))) continue;
      rules.push_back(rule_to_json(rule));
    }
    return json_ok(common::Json{
        {"decision", core::to_text(decision->effect)},
        {"effective_effect", core::to_text(effective->effective_effect)},
        {"kill_switch_active", effective->kill_switch_active},
        {"matching_rules", std::move(rules)},
        {"rationale", decision->rationale},
        {"rule_id", decision->rule_id ? common::Json(*decision->rule_id) : common::Json(nullptr)},
    });
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
