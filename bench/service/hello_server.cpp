// The yardstick: the same server shape as the service (one coroutine per connection, one
// io_context run by every core) answering a fixed JSON body.
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves one connection until the peer errs, closes, or drops keep-alive; the stream closes the
// socket when the coroutine ends.
asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    // The buffer outlives each request, since a read may take in bytes belonging to the next
    // pipelined request.
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = R"({"ok":true})";
    // Sets Content-Length from the fixed body.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

// Each connection gets its own strand, so one session's handlers never run at once while separate
// sessions spread over all threads.
asio::awaitable<void> accept_loop(asio::io_context& ioc, tcp::acceptor& acceptor) {
  for (;;) {
    auto strand = asio::make_strand(ioc);
    tcp::socket socket(strand);
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // A failed accept is skipped and the loop waits for the next connection.
    if (ec) continue;
    // Turns off Nagle batching so the small reply goes out at once; a failure only lands in ec.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand, session(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_hello_server PORT\n";
    return 2;
  }
  // At least two threads, even when the core count reads 0 or 1; with 8 cores, 7 workers plus the
  // main thread.
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(
      ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  asio::co_spawn(ioc, accept_loop(ioc, acceptor), asio::detached);
  std::vector<std::thread> workers;
  // Starts at 1 because the main thread runs the context too.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : workers) t.join();
}
