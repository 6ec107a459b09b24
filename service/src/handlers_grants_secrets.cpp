// Standing grants (list, revoke) and the register of secret names.
#include "common/random.h"
#include "store_handler.h"
#include "velmoran/core/store_records.h"
#include "velmoran/service/api_requests.h"
#include "velmoran/service/record_json.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;

// Each lambda below receives the policy database from answer_from_store and returns a complete
// response, so store errors become an internal error response in place.
asio::awaitable<Reply> list_grants_handler(RequestContext& ctx) {
  auto work = [](core::PolicyDb& db) {
    auto grants = core::list_active_grants(db);
    if (!grants) return internal_error_response("list grants", grants.error());
    common::Json list = common::Json::array();
    for (const auto& grant : *grants) list.push_back(grant_to_json(grant));
    return json_ok(common::Json{{"grants", std::move(list)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> delete_grant_handler(RequestContext& ctx) {
  auto work = [id = ctx.path_id](core::PolicyDb& db) {
    auto removed = core::delete_grant(db, id);
    if (!removed) return internal_error_response("delete grant", removed.error());
    // A false result means no grant had that id, which is answered 404 rather than ok.
    if (!*removed) return HttpResponse::error(404, "Grant not found");
    return json_ok(common::Json{{"ok", true}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> list_secrets_handler(RequestContext& ctx) {
  auto work = [](core::PolicyDb& db) {
    auto secrets = core::list_secrets(db);
    if (!secrets) return internal_error_response("list secrets", secrets.error());
    common::Json list = common::Json::array();
    for (const auto& secret : *secrets) list.push_back(secret_to_json(secret));
    return json_ok(common::Json{{"secrets", std::move(list)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> create_secret_handler(RequestContext& ctx) {
  auto decoded = decode_upsert_secret_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  // The decoded request is moved into the lambda because the work runs after this coroutine
  // suspends.
  auto work = [req = std::move(std::get<UpsertSecretRequest>(decoded))](core::PolicyDb& db) {
    core::Secret secret;
    // Each call makes a fresh id.
    secret.id = common::uuid_v4();
    secret.name = req.name;
    // Any provider_type other than encrypted_vault, including an unknown one, is stored as
    // Keychain.
    secret.provider_type = req.provider_type == "encrypted_vault"
                               ? core::SecretProvider::EncryptedVault
                               : core::SecretProvider::Keychain;
    secret.metadata = req.metadata;
    // Creation and update times start out equal.
    secret.created_at = secret.updated_at = common::now_utc();
    if (auto st = core::upsert_secret(db, secret); !st) {
      return internal_error_response("create secret", st.error());
    }
    // Answers 201 and echoes the stored record back.
    return HttpResponse::json(
        201, common::to_compact(common::Json{{"ok", true}, {"secret", secret_to_json(secret)}}));
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

asio::awaitable<Reply> delete_secret_handler(RequestContext& ctx) {
  auto work = [id = ctx.path_id](core::PolicyDb& db) {
    auto removed = core::delete_secret(db, id);
    if (!removed) return internal_error_response("delete secret", removed.error());
    // A false result means no secret had that id, which is answered 404.
    if (!*removed) return HttpResponse::error(404, "Secret not found");
    return json_ok(common::Json{{"ok", true}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
