/*
 * Serves HTTP/1.1 with Boost.Beast. An accept loop on a strand of the main loop gives each new
 * socket to the next I/O loop and starts a session coroutine there, which serves that connection's
 * requests one after another. A ConnectionBudget decides admission: connections over the general
 * cap may only ask for decisions. Every connection is listed by id as a weak pointer under a
 * mutex, so evict_idle and close_idle can find idle ones and cancel them on their own loop. Reads
 * and writes are tried at once on the non-blocking socket and awaited, under a time-out, only when
 * they would block.
 */
#include "http_server.h"

#include <sys/socket.h>

#include <cerrno>

#include <array>
#include <chrono>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api_support.h"
#include "async_waker.h"
#include "common/log.h"
#include "io_contexts.h"
#include "runtime.h"
#include "velmoran/service/auth.h"
#include "velmoran/service/request_decoding.h"

namespace velmoran::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Watches the socket while a handler waits: readable with nothing to read means the client
// closed it. Bytes waiting (a pipelined request) end the watch and stay for the next read.
// Lives on the connection's loop, as the socket does.
class SocketWatch final : public PeerWatch {
 public:
  // Holds a reference, so the socket must outlive the watch; serve keeps each watch in a block
  // inside one request, before the socket closes.
  explicit SocketWatch(tcp::socket& socket) : socket_(socket) {}
  ~SocketWatch() override {
    // A watch that never armed has nothing to end.
    if (!state_) return;
    // Marks the shared state, so a wait completing after the handler has returned does nothing.
    state_->over = true;
    boost::system::error_code ec;
    socket_.cancel(ec);  // nothing else is pending while the handler runs
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Only the first call arms a wait; later calls keep the first waker.
  void watch(std::shared_ptr<Waker> waker) override {
    if (state_) return;
    // Made only here: most handlers never wait, and pay nothing for the watch.
    state_ = std::make_shared<State>();
    // The completion captures the shared state and the descriptor by value, so it stays valid
    // after the watch is destroyed.
    socket_.async_wait(tcp::socket::wait_read,
                       [state = state_, fd = socket_.native_handle(),
                        waker = std::move(waker)](const boost::system::error_code& ec) {
                         if (state->over || ec == asio::error::operation_aborted) return;
                         char byte;
                         // MSG_PEEK leaves any byte in the socket for the next request read, and
                         // MSG_DONTWAIT keeps the check from blocking the loop.
                         ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                         // A wait error, an orderly close (0) or a hard recv error marks the peer
                         // gone; a waiting byte, EAGAIN or EINTR leaves gone false, and the wait
                         // is not armed again.
                         if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                           state->gone = true;
                           waker->notify();
                         }
                       });
  }
  // False until watch() has run.
  bool gone() const override { return state_ && state_->gone; }

 private:
  struct State {
    bool gone = false;
    bool over = false;  // the handler has returned
  };
  tcp::socket& socket_;
  std::shared_ptr<State> state_;  // set once watching
};

// Applies before routing, and afterwards to routes whose body is not JSON.
constexpr std::size_t kOtherBodyLimit = 16 * 1024 * 1024;
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

const std::shared_ptr<spdlog::logger>& trace_log() {
  static auto log = common::logger("velmoran_service::http");
  return log;
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Atomic because evict_idle and close_idle read it from other threads.
  std::atomic<bool> idle{true};  // waiting for a request; written on the connection's loop
  // Claimed with exchange(true), so only one eviction can pick a given connection.
  std::atomic<bool> evicting{false};
  bool reserve_only = false;  // admitted over the general cap
};

// What a connection admitted over the general cap may ask: a decision, with a valid token.
bool reserve_admits(const HttpRequest& request, const ServiceState& state) {
  // On a reserve connection, only POST /api/authorize with an admin or plugin token gets through.
  return request.method == "POST" && request.path == "/api/authorize" &&
         check_bearer_token(request, state.config(), TokenScope::AdminOrPlugin);
}

// Prompt waits and event streams hold their connection for as long as they last.
bool is_long_lived(const HttpRequest& request) {
  // Matches, for example, GET /api/events and GET /api/prompts/abc/wait.
  return request.method == "GET" &&
         (request.path == "/api/events" ||
          (request.path.starts_with("/api/prompts/") && request.path.ends_with("/wait")));
}

// The kind of a valid token; none for a request the router will refuse at once.
std::optional<TokenKind> token_kind(const HttpRequest& request, const ServiceState& state) {
  // Admin is tested first, so a token that passes both scopes counts as Admin.
  if (check_bearer_token(request, state.config(), TokenScope::AdminOnly)) return TokenKind::Admin;
  if (check_bearer_token(request, state.config(), TokenScope::AdminOrPlugin)) {
    return TokenKind::Plugin;
  }
  return std::nullopt;
}

bool may_call(Access access, const HttpRequest& request, const ServiceState& state) {
  switch (access) {
    case Access::Open:
      return true;
    case Access::AdminOrPlugin:
      return check_bearer_token(request, state.config(), TokenScope::AdminOrPlugin);
    case Access::AdminOnly:
      return check_bearer_token(request, state.config(), TokenScope::AdminOnly);
  }
  // Reached only for a value outside the Access cases, which is refused.
  return false;
}

HttpRequest to_request(const http::request_parser<http::string_body>::value_type& msg) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Splits at the first '?': "/api/rules?x=1" gives path "/api/rules" and query "x=1". Without a
  // '?', the path is the whole target and the query stays empty.
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  // Headers are copied in arrival order, repeated names included.
  for (const auto& field : msg) {
    req.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  return req;
}

template <typename Fields>
void add_cors(Fields& fields) {
  // set replaces any allow-origin already present; insert adds Vary next to any Vary that the
  // handler set.
  fields.set(http::field::access_control_allow_origin, "*");
  fields.insert(http::field::vary, kVary);
}

}  // namespace

struct HttpServer::Impl {
  Impl(HttpServer& owner, IoContexts& loops, const Router& router, ServiceState state,
       Runtime& runtime, ConnectionBudget& budget)
      : owner(owner),
        loops(loops),
        router(router),
        state(std::move(state)),
        runtime(runtime),
        budget(budget),
        acceptor(asio::make_strand(loops.main())) {}

  HttpServer& owner;
  IoContexts& loops;
  const Router& router;
  ServiceState state;
  Runtime& runtime;
  ConnectionBudget& budget;
  tcp::acceptor acceptor;
  // Read by every connection's loop. Once set, serve stops taking requests and stops keeping
  // connections alive.
  std::atomic<bool> stopping{false};
  // Guards next_id and connections.
  std::mutex mutex;
  std::uint64_t next_id = 0;
  // The map does not keep connections alive; each session erases its own entry when it ends.
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Its loop runs on one thread, so the connection needs no strand to keep its work in order.
      auto executor = loops.next().get_executor();
      tcp::socket socket(executor);
      boost::system::error_code ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      // stop_accepting closes the acceptor, which ends a pending accept with operation_aborted.
      if (stopping.load() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: make room, and wait a little instead of spinning.
        evict_idle();
        asio::steady_timer pause(loops.main(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      // Reads and writes are first tried at once and waited on only when they would block.
      socket.non_blocking(true, ec);
      const ConnectionLimits& limits = budget.limits();
      // The count includes this socket. With max_connections 100 and reserve 5: at count 95 it is
      // admitted normally; at 96 an idle connection is evicted if one exists, otherwise it is
      // admitted as reserve_only; at 101 with none to evict it is closed and uncounted.
      std::size_t count = budget.add();
      bool reserve_only = false;
      if (count + limits.reserve > limits.max_connections && !evict_idle()) {
        if (count > limits.max_connections) {
          budget.remove();
          socket.close(ec);
          continue;
        }
        reserve_only = true;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      conn->reserve_only = reserve_only;
      std::uint64_t id;
      {
        std::lock_guard lock(mutex);
        id = next_id++;
        connections.emplace(id, conn);
      }
      // Paired with the decrement at the end of session.
      ++owner.open_;
      asio::co_spawn(executor, session(conn, id), asio::detached);
    }
  }

  // The shared pointer keeps the connection alive until cleanup. budget.remove() balances the
  // add() in accept_loop, even when serve throws.
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, std::uint64_t id) {
    try {
      co_await serve(*conn);
    } catch (const std::exception& e) {
      trace_log()->error("connection failed: {}", e.what());
    }
    boost::system::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.socket().close(ec);
    {
      std::lock_guard lock(mutex);
      connections.erase(id);
    }
    --owner.open_;
    budget.remove();
  }

  // Closes the oldest connection of this listener that waits for a request, to make room;
  // false when none does.
  bool evict_idle() {
    // Ids grow and the map is ordered by id, so the first idle match is the oldest.
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, weak] : connections) {
        auto conn = weak.lock();
        if (conn && conn->idle.load() && !conn->evicting.exchange(true)) {
          victim = std::move(conn);
          break;
        }
      }
    }
    if (!victim) return false;
    // The cancel is posted to the connection's own loop, and idle is checked again there, because
    // the socket is only touched on that loop.
    asio::post(victim->stream.get_executor(), [victim] {
      if (!victim->idle.load()) {
        victim->evicting.store(false);  // a request came in meanwhile
        return;
      }
      boost::system::error_code ec;
      // Makes the pending idle read fail, so serve returns and the session closes the socket.
      victim->stream.socket().cancel(ec);
    });
    return true;
  }

  // What came in whole is parsed from the buffer at once, without a time-out armed or a trip
  // through the loop; only a socket that would block is waited on, for at most `timeout`.
  template <bool HeaderOnly>
  asio::awaitable<void> read_now_or_wait(Connection& conn, beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser,
                                         std::chrono::milliseconds timeout,
                                         boost::system::error_code& ec) {
    // The socket is non-blocking, so these calls parse what is already buffered or report
    // would_block instead of stalling the loop.
    if constexpr (HeaderOnly) {
      http::read_header(conn.stream.socket(), buffer, parser, ec);
    } else {
      http::read(conn.stream.socket(), buffer, parser, ec);
    }
    // Success and real errors alike go straight back to the caller.
    if (ec != asio::error::would_block) co_return;
    ec = {};
    // The tcp_stream time-out is armed only for the awaited read.
    conn.stream.expires_after(timeout);
    if constexpr (HeaderOnly) {
      co_await http::async_read_header(conn.stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_read(conn.stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Each pass handles one request: wait for it, read its header, pick a reply by the checks below,
  // read the body if the route wants it, run the handler, and write the answer.
  asio::awaitable<void> serve(Connection& conn) {
    const ConnectionLimits& limits = budget.limits();
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      if (stopping.load()) co_return;
      http::request_parser<http::string_body> parser;
      // Headers over 64 KiB make the parse fail, which answers 400.
      parser.header_limit(64 * 1024);
      parser.body_limit(kOtherBodyLimit);
      boost::system::error_code ec;
      conn.idle = true;
      // Before the first request, and when bytes are already buffered, there is no idle wait.
      // Otherwise at least one byte is awaited under the idle time-out, and a time-out or close
      // ends the connection quietly.
      if (!first && buffer.size() == 0) {
        // Between requests the idle time-out runs; the header time-out from the first byte.
        conn.stream.expires_after(limits.idle_timeout);
        std::size_t n = co_await conn.stream.async_read_some(
            buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec) co_return;
      } else if (!first) {
        // A request already buffered behind the last one waits its turn in the loop, so a
        // client that sends without pause cannot keep the loop's other connections waiting.
        co_await asio::post(conn.stream.get_executor(), asio::use_awaitable);
      }
      co_await read_now_or_wait<true>(conn, buffer, parser, limits.header_timeout, ec);
      // Cleared only once a whole header is in, so eviction can still take a connection whose next
      // request is half-read.
      conn.idle = false;
      if (ec) {
        // Only Beast HTTP parse errors get a 400, sent as HTTP/1.1 because the request's version
        // is unknown. A clean end of stream, a partial message, socket errors and time-outs close
        // without an answer.
        if (ec.category() == beast::http::make_error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          HttpResponse bad = HttpResponse::text(400, "Bad Request");
          co_await write_response(conn, 11, false, false, bad, ec);
        }
        co_return;
      }
      auto started = std::chrono::steady_clock::now();
      HttpRequest request = to_request(parser.get());
      trace_log()->debug("started processing request: {} {}", request.method, request.target);
      bool keep_alive = parser.get().keep_alive();
      unsigned version = parser.get().version();
      bool head = request.method == "HEAD";

      // Each branch below replaces this.
      Reply reply = HttpResponse::empty(200);
      bool body_consumed = false;
      std::optional<LongLivedSlot> long_lived;
      bool share_full = false;
      // A long-lived request without a valid token takes no slot. The slot lives in long_lived
      // until this pass ends, which covers a whole event stream.
      if (is_long_lived(request)) {
        if (auto kind = token_kind(request, state)) {
          if (budget.hold_long_lived(*kind)) {
            long_lived.emplace(budget, *kind);
          } else {
            share_full = true;
          }
        }
      }
      // The order matters: reserve admission, then the per-token share, then CORS preflight, which
      // is answered 200 without a token, then routing.
      if (conn.reserve_only && !reserve_admits(request, state)) {
        reply = HttpResponse::text(503, "Service Unavailable: too many connections");
      } else if (share_full) {
        reply = HttpResponse::text(
            503, "Service Unavailable: too many prompt waits and event streams for this token");
      } else if (request.method == "OPTIONS") {
        reply = HttpResponse::empty(200);
      } else {
        auto match = router.match(request.method, request.path);
        if (match.outcome == Router::Outcome::NotFound) {
          reply = HttpResponse::empty(404);
        } else if (match.outcome == Router::Outcome::MethodNotAllowed) {
          HttpResponse r = HttpResponse::empty(405);
          r.headers.push_back(Header{"Allow", match.allow});
          reply = std::move(r);
        } else if (!may_call(match.route->access, request, state)) {
          // From the headers alone, before the body is read or judged.
          reply = unauthorized();
        } else {
          std::optional<Rejection> rejection;
          bool json = match.route->body == BodyKind::Json;
          // JSON routes refuse another content type, and a declared length over kJsonBodyLimit,
          // before reading a byte of the body.
          if (json && !is_json_content_type(request)) {
            rejection = unsupported_media_type();
          } else if (json && parser.content_length() && *parser.content_length() > kJsonBodyLimit) {
            rejection = body_too_large();
          } else {
            // The body limit is narrowed once the route is known.
            parser.body_limit(match.route->body == BodyKind::Json ? kJsonBodyLimit
                                                                  : kOtherBodyLimit);
            co_await read_now_or_wait<false>(conn, buffer, parser, limits.idle_timeout, ec);
            if (ec == http::error::body_limit) {
              rejection = body_too_large();
            } else if (ec) {
              rejection = body_unreadable(ec.message());
            } else {
              body_consumed = true;
              request.body = std::move(parser.get().body());
            }
          }
          // A route without a parameter passes an empty id.
          std::optional<std::string> id;
          if (!rejection && !match.raw_id.empty()) {
            id = decode_path_segment(match.raw_id);
            if (!id) rejection = Rejection{400, "Invalid URL: path parameter is not valid UTF-8"};
          }
          // Cleared so that an earlier read's expiry cannot cut off a handler that waits.
          conn.stream.expires_never();  // handlers may wait as long as they need
          if (rejection) {
            reply = rejection->response();
          } else {
            // Destroyed when this block ends, which cancels its wait before the socket is read
            // again.
            SocketWatch peer(conn.stream.socket());
            RequestContext ctx{request, id.value_or(""), state, runtime, &peer};
            try {
              reply = co_await match.route->handler(ctx);
            } catch (const std::exception& e) {
              trace_log()->error("handler failed: {}", e.what());
              reply = HttpResponse::error(500, "internal error");
            }
          }
        }
      }
      // An unread body would be taken for the next request: close instead, after the answer.
      bool unread_body = !body_consumed && !parser.is_done();
      if (unread_body) keep_alive = false;
      if (stopping.load()) keep_alive = false;

      // write_event_stream sends keep_alive false, so the connection ends with the stream.
      if (auto* stream = std::get_if<EventStreamReply>(&reply)) {
        co_await write_event_stream(conn, version, head, *stream);
        co_return;
      }
      auto& res = std::get<HttpResponse>(reply);
      co_await write_response(conn, version, keep_alive, head, res, ec);
      log_trace(request, res.status, started);
      // Drained only after a successful answer.
      if (!ec && unread_body) co_await discard_rest(conn);
      if (ec || !keep_alive) co_return;
    }
  }

  // Lingering close: a client still sending its body gets to read our answer instead of a
  // reset.
  asio::awaitable<void> discard_rest(Connection& conn) {
    boost::system::error_code ec;
    // Sending FIN first tells the client the answer is complete. Reading then stops at an error,
    // at the 2-second expiry or after 64 MiB.
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    while (!ec && total < 64 * 1024 * 1024) {
      total += co_await conn.stream.async_read_some(asio::buffer(scratch),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void log_trace(const HttpRequest& request, unsigned status,
                 std::chrono::steady_clock::time_point started) {
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count();
    // Answers with status 500 and above are logged as errors; the rest only at debug level.
    if (status >= 500) {
      trace_log()->error("response failed: {} {} Status code: {} latency={:.3f} ms", request.method,
                         request.target, status, ms);
    } else {
      trace_log()->debug("finished processing request: {} {} status={} latency={:.3f} ms",
                         request.method, request.target, status, ms);
    }
  }

  asio::awaitable<void> write_response(Connection& conn, unsigned version, bool keep_alive,
                                       bool head, HttpResponse& res,
                                       boost::system::error_code& ec) {
    http::response<http::string_body> msg{static_cast<http::status>(res.status), version};
    if (!res.content_type.empty()) msg.set(http::field::content_type, res.content_type);
    for (const auto& h : res.headers) msg.insert(h.name, h.value);
    add_cors(msg);
    msg.keep_alive(keep_alive);
    std::size_t length = res.body.size();
    // For HEAD the body is dropped, but Content-Length is set after prepare_payload to the length
    // the body would have had.
    if (!head) msg.body() = std::move(res.body);
    msg.prepare_payload();
    if (head) msg.content_length(length);
    // The awaited write below reuses this serializer, so it continues from where the immediate
    // attempt stopped.
    http::response_serializer<http::string_body> sr{msg};
    // Most answers fit the socket's send buffer: written at once, with no time-out armed.
    if (head) {
      http::write_header(conn.stream.socket(), sr, ec);
    } else {
      http::write(conn.stream.socket(), sr, ec);
    }
    if (ec != asio::error::would_block) co_return;
    ec = {};
    // A client that never reads can hold the write only this long.
    conn.stream.expires_after(budget.limits().idle_timeout);  // a client that never reads
    if (head) {
      co_await http::async_write_header(conn.stream, sr,
                                        asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(conn.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> write_event_stream(Connection& conn, unsigned version, bool head,
                                           EventStreamReply& stream) {
    // Uses chunked encoding except for HEAD, which gets the header alone.
    http::response<http::empty_body> msg{http::status::ok, version};
    msg.set(http::field::content_type, "text/event-stream");
    msg.set(http::field::cache_control, "no-cache");
    add_cors(msg);
    msg.keep_alive(false);
    msg.chunked(!head);
    boost::system::error_code ec;
    http::response_serializer<http::empty_body> sr{msg};
    conn.stream.expires_after(budget.limits().idle_timeout);
    co_await http::async_write_header(conn.stream, sr,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec || head) co_return;
    // Sleeps on this waker until events arrive or the keepalive deadline passes.
    auto* waker = static_cast<AsyncWaker*>(stream.waker.get());
    auto interval = runtime.keepalive();
    auto deadline = std::chrono::steady_clock::now() + interval;
    for (;;) {
      std::string out;
      bool closed = false;
      // Collects up to 256 events into one chunk, to write fewer, larger chunks.
      for (int n = 0; n < 256; ++n) {
        auto item = stream.subscription->try_receive();
        using Status = EventBroadcast::Subscription::Status;
        if (item.status == Status::Event) {
          out += "data: ";
          out += item.data;
          out += "\n\n";
        } else if (item.status == Status::Lagged) {
          continue;  // the lost events are skipped without notice
        } else {
          closed = item.status == Status::Closed;
          break;
        }
      }
      // After `interval` without output, sends an SSE comment line, which clients ignore, so the
      // connection shows traffic.
      if (out.empty() && !closed && std::chrono::steady_clock::now() >= deadline) out = ":\n\n";
      if (!out.empty()) {
        auto chunk = http::make_chunk(asio::buffer(out));
        conn.stream.expires_after(budget.limits().idle_timeout);
        co_await asio::async_write(conn.stream, chunk,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The deadline restarts after each write, so keepalives go out only after silence.
        deadline = std::chrono::steady_clock::now() + interval;
        continue;
      }
      if (closed) {
        // The closing zero-length chunk ends the chunked body.
        auto last = http::make_chunk_last();
        conn.stream.expires_after(budget.limits().idle_timeout);
        co_await asio::async_write(conn.stream, last,
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      co_await waker->wait_until(deadline);
    }
  }
};

HttpServer::HttpServer(IoContexts& loops, const Router& router, ServiceState state,
                       Runtime& runtime, ConnectionBudget& budget)
    : impl_(std::make_unique<Impl>(*this, loops, router, std::move(state), runtime, budget)) {}

HttpServer::~HttpServer() = default;

// Opens, sets reuse_address, makes an IPv6 socket v6-only so it does not also take IPv4, then
// binds and listens. On any failure the acceptor is closed and the error text is returned.
common::Status HttpServer::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return common::Error{ec.message()};
  }
  return {};
}

void HttpServer::start() {
  // The accept loop and the close in stop_accepting() share the acceptor's strand.
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

void HttpServer::stop_accepting() {
  // Set before the close, so an accept that completes successfully in between is still dropped by
  // the loop.
  impl_->stopping.store(true);
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

// Takes a snapshot under the lock, then posts a cancel to each connection's loop. Only connections
// still idle there are closed; busy ones finish their current request.
void HttpServer::close_idle() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, weak] : impl_->connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  for (auto& conn : open) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->idle) {
        boost::system::error_code ec;
        conn->stream.socket().cancel(ec);
      }
    });
  }
}

}  // namespace velmoran::service
