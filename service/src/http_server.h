// One loopback listener serving the router: a coroutine per connection on its own strand.
#pragma once

#include <atomic>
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

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, const Router& router, ServiceState state,
             Runtime& runtime);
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
