// One loopback listener serving the router: a coroutine per connection on one I/O loop.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "velmoran/service/router.h"
#include "velmoran/service/service_state.h"

namespace velmoran::service {

class IoContexts;
class Runtime;

// What a slow or idle client may hold. Connections over `max_connections - reserve` serve
// only POST /api/authorize with a valid token, so a flood of idle sockets never stops a
// decision; idle ones are closed first to make room.
struct ConnectionLimits {
  std::size_t max_connections = 4096;
  std::size_t reserve = 64;
  std::chrono::milliseconds header_timeout{10'000};  // from accept, or first byte, to the header
  // Waiting for the next request, a body or a reader; long-polls and event streams excepted.
  std::chrono::milliseconds idle_timeout{60'000};
};

// Who holds a long-lived request (a prompt wait or an event stream).
enum class TokenKind { Admin = 0, Plugin = 1 };

// Shared by the listeners: one count against one descriptor budget. Long-lived requests of one
// token kind hold at most a quarter of the cap, so together at most half: a flood of waits or
// streams leaves the rest to decisions and the admin calls.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(ConnectionLimits limits) : limits_(limits) {}
  const ConnectionLimits& limits() const { return limits_; }
  std::size_t open() const { return open_.load(); }
  std::size_t add() { return ++open_; }
  void remove() { --open_; }

  std::size_t long_lived_share() const {
    return std::max<std::size_t>(1, limits_.max_connections / 4);
  }
  bool hold_long_lived(TokenKind kind) {
    auto& held = long_lived_[static_cast<int>(kind)];
    if (held.fetch_add(1) >= long_lived_share()) {
      held.fetch_sub(1);
      return false;
    }
    return true;
  }
  void release_long_lived(TokenKind kind) { long_lived_[static_cast<int>(kind)].fetch_sub(1); }

 private:
  ConnectionLimits limits_;
  std::atomic<std::size_t> open_{0};
  std::array<std::atomic<std::size_t>, 2> long_lived_{};
};

// One long-lived request's place in its share, given back when the request ends.
class LongLivedSlot {
 public:
  LongLivedSlot(ConnectionBudget& budget, TokenKind kind) : budget_(budget), kind_(kind) {}
  ~LongLivedSlot() { budget_.release_long_lived(kind_); }
  LongLivedSlot(const LongLivedSlot&) = delete;
  LongLivedSlot& operator=(const LongLivedSlot&) = delete;

 private:
  ConnectionBudget& budget_;
  TokenKind kind_;
};

class HttpServer {
 public:
  HttpServer(IoContexts& loops, const Router& router, ServiceState state, Runtime& runtime,
             ConnectionBudget& budget);
  ~HttpServer();

  common::Status listen(const boost::asio::ip::tcp::endpoint& endpoint);
  void start();
  // Graceful stop: no new connections; idle keep-alive connections are closed, busy ones
  // close after their answer.
  void stop_accepting();
  void close_idle();
  std::size_t open_connections() const { return open_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace velmoran::service
