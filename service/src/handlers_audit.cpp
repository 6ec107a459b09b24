// One page of the audit log with the verdict on the whole chain.
#include <algorithm>
#include <limits>

#include "store_handler.h"
#include "velmoran/core/audit.h"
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
  Reply reply = co_await run_admin_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
