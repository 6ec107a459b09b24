// Moving a policy set out of the store and back in as one document.
#include "store_handler.h"
#include "velmoran/core/store_records.h"
#include "velmoran/service/api_requests.h"
#include "velmoran/service/record_json.h"
#include "velmoran/service/routes.h"
#include "velmoran/service/version.h"

namespace velmoran::service {

namespace asio = boost::asio;

asio::awaitable<Reply> export_policies_handler(RequestContext& ctx) {
  auto work = [](core::PolicyDb& db) {
    common::Json rules = common::Json::array();
    // A failing list yields an empty array rather than an error, so an export can succeed with
    // nothing in it.
    if (auto listed = core::list_rules(db)) {
      for (const auto& rule : *listed) rules.push_back(rule_to_json(rule));
    }
    common::Json grants = common::Json::array();
    if (auto active = core::list_active_grants(db)) {
      for (const auto& grant : *active) grants.push_back(grant_to_json(grant));
    }
    // Grants and the version travel in the document, but import_policies_handler takes back only
    // the rules.
    return json_ok(common::Json{{"version", kServiceVersion},
                                {"exported_at", core::to_rfc3339(common::now_utc())},
                                {"rules", std::move(rules)},
                                {"grants", std::move(grants)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> import_policies_handler(RequestContext& ctx) {
  auto decoded = decode_import_policies_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  auto rules = std::move(std::get<ImportPoliciesRequest>(decoded).rules);
  auto work = [rules = std::move(rules)](core::PolicyDb& db) {
    // One transaction: a concurrent decision sees the old policy or the new one, never a mix.
    auto tx = core::Transaction::begin(db, core::Transaction::Kind::Write);
    if (!tx) return internal_error_response("import policies", tx.error());
    std::int64_t imported = 0;
    // A rule that fails to upsert is logged and skipped while the rest still commit, so imported
    // counts only successes: 10 rules with 2 failures answer 8.
    for (const auto& rule : rules) {
      if (auto st = core::upsert_rule(db, rule); !st) {
        api_log()->warn("Failed to import rule {}: {}", rule.id, common::chained_text(st.error()));
        continue;
      }
      ++imported;
    }
    // Nothing is visible before this commit, and if the commit fails the whole import is answered
    // as an error.
    if (auto st = tx->commit(); !st) {
      return internal_error_response("import policies", st.error());
    }
    return json_ok(common::Json{{"imported", imported}, {"ok", true}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
