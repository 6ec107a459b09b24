// One loopback listener serving the router: a coroutine per connection on its own strand.
#pragma once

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

// Shared by the listeners: one count against one descriptor budget.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(ConnectionLimits limits) : limits_(limits) {}
  const ConnectionLimits& limits() const { return limits_; }
  std::size_t open() const { return open_.load(); }
  std::size_t add() { return ++open_; }
  void remove() { --open_; }

 private:
  ConnectionLimits limits_;
  std::atomic<std::size_t> open_{0};
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, const Router& router, ServiceState state,
             Runtime& runtime, ConnectionBudget& budget);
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
