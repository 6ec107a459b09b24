// The common road of a protected management handler: admin token, then blocking store work on
// the store pool with this thread's connection.
#pragma once

#include <sqlite3.h>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/awaitable.hpp>

#include "api_support.h"
#include "runtime.h"
#include "store_access.h"
#include "velmoran/core/store.h"
#include "velmoran/service/auth.h"
#include "velmoran/service/router.h"

namespace velmoran::service {

// BEGIN IMMEDIATE on the connection; rolled back unless committed. Without a transaction (the
// BEGIN failed) the statements still run one by one, unless the caller checks `open()`.
class WriteTransaction {
 public:
  explicit WriteTransaction(core::PolicyDb& db) : db_(db.handle()) {
    open_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!open_) error_ = sqlite3_errmsg(db_);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool open() const { return open_; }
  // Why BEGIN failed.
  const std::string& begin_error() const { return error_; }
  common::Status commit() {
    if (!open_) return {};
    open_ = false;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      common::Error error{sqlite3_errmsg(db_)};
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return error;
    }
    return {};
  }

 private:
  sqlite3* db_;
  bool open_ = false;
  std::string error_;
};

// `work(core::PolicyDb&)` returns the HttpResponse; "open db" failures are answered here.
template <typename F>
boost::asio::awaitable<Reply> run_admin_store(RequestContext& ctx, const F& work) {
  if (!check_bearer_token(ctx.request, ctx.state.config(), TokenScope::AdminOnly)) {
    co_return unauthorized();
  }
  auto job = [db_path = ctx.state.db_path(), work = F(work)]() mutable -> HttpResponse {
    auto db = thread_store(db_path);
    if (!db) return internal_error_response("open db", db.error());
    return work(**db);
  };
  HttpResponse response = co_await ctx.runtime.run_store(std::move(job));
  co_return response;
}

}  // namespace velmoran::service
