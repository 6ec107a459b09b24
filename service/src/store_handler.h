// The common road of a management handler: blocking store work on the store pool with this
// thread's connection. The router has checked the token before the handler runs.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/awaitable.hpp>

#include "api_support.h"
#include "runtime.h"
#include "store_access.h"
#include "velmoran/core/store.h"
#include "velmoran/service/router.h"

namespace velmoran::service {

// `work(core::PolicyDb&)` returns the HttpResponse; "open db" failures are answered here.
template <typename F>
boost::asio::awaitable<Reply> answer_from_store(RequestContext& ctx, const F& work) {
  auto job = [db_path = ctx.state.db_path(), work = F(work)]() mutable -> HttpResponse {
    auto db = thread_store(db_path);
    if (!db) return internal_error_response("open db", db.error());
    return work(**db);
  };
  HttpResponse response = co_await ctx.runtime.run_store(std::move(job));
  co_return response;
}

}  // namespace velmoran::service
