// One page of the audit log with the verdict on the whole chain.
#include <algorithm>
#include <limits>

#include "store_handler.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/enforcement_canary.h"
#include "velmoran/service/api_requests.h"
#include "velmoran/service/record_json.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kDefaultPage = 100;
constexpr std::int64_t kMaxPage = 1000;

}  // namespace

asio::awaitable<Reply> list_audit_handler(RequestContext& ctx) {
  auto decoded = decode_audit_query(ctx.request.query);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  auto query = std::move(std::get<AuditQuery>(decoded));
  // A negative limit would read the whole log; a negative offset means the start.
  std::int64_t limit = query.limit.value_or(kDefaultPage);
  if (limit < 0) limit = kDefaultPage;
  limit = std::min(limit, kMaxPage);
  std::int64_t offset = std::max<std::int64_t>(query.offset.value_or(0), 0);
  auto work = [query = std::move(query), limit, offset](core::PolicyDb& db) {
    auto entries = core::list_audit_entries(db, limit, offset, query.action_type, query.subject);
    if (!entries) return internal_error_response("list audit", entries.error());
    auto chain = core::verify_audit_chain(db);
    common::Json list = common::Json::array();
    for (const auto& entry : *entries) list.push_back(audit_entry_to_json(entry));
    common::Json broken = nullptr;
    if (chain && chain->broken_at_seq) broken = *chain->broken_at_seq;
    return json_ok(common::Json{{"chain_broken_at_seq", std::move(broken)},
                                {"chain_integrity_ok", chain ? chain->ok : false},
                                {"entries", std::move(list)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

// Whether the service itself denied the canary with this nonce: only the app, holding the admin
// token, may learn it, so a plugin token cannot confirm a canary it faked.
asio::awaitable<Reply> canary_decision_handler(RequestContext& ctx) {
  auto work = [nonce = ctx.path_id](core::PolicyDb& db) {
    if (!core::is_canary_nonce(nonce)) return HttpResponse::error(400, "Invalid canary nonce");
    auto found = core::find_canary_decision(db, nonce);
    if (!found) return internal_error_response("find canary decision", found.error());
    if (!*found) return HttpResponse::error(404, "No decision for this canary");
    return json_ok(common::Json{{"decision", "deny"},
                                {"log_id", (*found)->id},
                                {"seq", (*found)->seq},
                                {"rule_id", std::string(core::kCanaryRuleId)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
