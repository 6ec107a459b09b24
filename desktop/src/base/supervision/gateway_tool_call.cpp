/*
 * Makes one tool call on a local gateway over WebSocket. invoke_gateway_tool runs the run
 * coroutine on a private io_context for at most the timeout. run connects to the loopback port,
 * waits for the connect.challenge event, sends a connect request carrying the token and then a
 * tool.invoke request, and writes the result into the shared Exchange. A failing step sets the
 * outcome to an error naming that step; an outcome still empty after the timeout means no answer
 * came.
 */
#include "base/supervision/gateway_tool_call.h"

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/service/service_connection.h"

namespace base {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using common::Json;
using Socket = beast::websocket::stream<beast::tcp_stream>;

// A frame from the gateway is small; anything bigger is not an answer we wait for.
constexpr std::size_t kMaxFrame = 1024 * 1024;

// Shared between the caller and the coroutine; outcome stays empty until run ends one way or the
// other.
struct Exchange {
  std::uint16_t port;
  std::string token;
  std::string tool;
  Json params;
  std::optional<common::Result<GatewayToolAnswer>> outcome;
};

asio::awaitable<Json> next_frame(Socket& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    // Frames that do not parse or are not JSON objects are skipped, so the loop reads on until an
    // object arrives or the read fails.
    auto frame = common::parse_lenient(beast::buffers_to_string(buffer.data()));
    if (frame && frame->is_object()) co_return std::move(*frame);
  }
}

// The answer to request `id`; events in between are passed over.
asio::awaitable<Json> answer_to(Socket& ws, const std::string& id) {
  for (;;) {
    Json frame = co_await next_frame(ws);
    // Only a res frame with the matching id is returned; events and answers to other ids are
    // dropped.
    if (frame.value("type", "") == "res" && frame.value("id", "") == id) co_return frame;
  }
}

std::string refusal(const Json& answer) {
  auto error = answer.find("error");
  if (error != answer.end() && error->is_object()) {
    // For example, an error object with code "E" and message "m" gives "E: m"; without an error
    // object the text is just "refused".
    return error->value("code", "ERROR") + ": " + error->value("message", "");
  }
  return "refused";
}

asio::awaitable<void> run(Exchange& x) {
  auto executor = co_await asio::this_coro::executor;
  Socket ws(executor);
  // Names the current stage for the error texts built in the catch blocks.
  std::string step = "connect";
  try {
    co_await beast::get_lowest_layer(ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), x.port), asio::use_awaitable);
    // The frame cap is set before the first read, so a frame over 1 MiB fails the read instead of
    // being buffered.
    ws.read_message_max(kMaxFrame);
    step = "handshake";
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(x.port), "/ws", asio::use_awaitable);
    step = "challenge";
    // Nothing is sent until the connect.challenge event arrives; other frames before it are passed
    // over.
    for (;;) {
      Json frame = co_await next_frame(ws);
      if (frame.value("type", "") == "event" && frame.value("event", "") == "connect.challenge")
        break;
    }
    step = "connect request";
    Json connect = {{"type", "req"},
                    {"id", "connect"},
                    {"method", "connect"},
                    {"params",
                     {{"minProtocol", 3},
                      {"maxProtocol", 3},
                      {"client",
                       {{"id", "quenmarle-app"},
                        {"version", kAppVersion},
                        {"platform", "linux"},
                        {"mode", "backend"},
                        {"displayName", "Quenmarle"}}},
                      {"role", "operator"},
                      {"scopes", Json::array({"operator.write"})},
                      {"auth", {{"token", x.token}}}}}};
    co_await ws.async_write(asio::buffer(common::to_compact(connect)), asio::use_awaitable);
    Json hello = co_await answer_to(ws, "connect");
    // A missing ok counts as a refusal.
    if (hello.value("ok", false) != true) {
      x.outcome = common::Error{"the gateway refused the connection (" + refusal(hello) + ")"};
      co_return;
    }
    step = "tool call";
    Json invoke = {{"type", "req"},
                   {"id", "invoke"},
                   {"method", "tool.invoke"},
                   {"params", {{"tool", x.tool}, {"params", x.params}}}};
    co_await ws.async_write(asio::buffer(common::to_compact(invoke)), asio::use_awaitable);
    Json answer = co_await answer_to(ws, "invoke");
    if (answer.value("ok", false) != true) {
      x.outcome = common::Error{"the gateway refused the tool call (" + refusal(answer) + ")"};
      co_return;
    }
    const Json payload = answer.value("payload", Json::object());
    auto blocked = payload.find("blocked");
    // The answer must carry a boolean blocked; blockReason is optional and defaults to empty.
    if (blocked == payload.end() || !blocked->is_boolean()) {
      x.outcome = common::Error{"the gateway's answer to the tool call says nothing of a block"};
      co_return;
    }
    GatewayToolAnswer out;
    out.blocked = blocked->get<bool>();
    out.block_reason = payload.value("blockReason", "");
    x.outcome = std::move(out);
    beast::error_code ignored;
    // Errors from shutting the socket down are ignored, since the outcome is already set.
    ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  } catch (const boost::system::system_error& e) {
    x.outcome = common::Error{"gateway WebSocket " + step + " failed: " + e.code().message()};
  } catch (const Json::exception& e) {
    x.outcome = common::Error{"gateway WebSocket " + step + " failed: " + e.what()};
  }
}

}  // namespace

common::Result<GatewayToolAnswer> invoke_gateway_tool(std::uint16_t port, const std::string& token,
                                                      const std::string& tool,
                                                      const common::Json& params,
                                                      std::chrono::milliseconds timeout) {
  // Declared first: the context, destroyed before it, ends a coroutine that still refers to it.
  Exchange x{port, token, tool, params, std::nullopt};
  asio::io_context io;
  // Detached: nothing awaits the coroutine's result, which it reports only through x.
  asio::co_spawn(io, run(x), asio::detached);
  // run_for returns when the coroutine ends or the timeout passes, whichever comes first.
  io.run_for(timeout);
  // A coroutine still waiting is destroyed with the context, its socket with it.
  if (!x.outcome) {
    // The text gives whole seconds: a 1500 ms timeout reads as 1s.
    return common::Error{"the gateway did not answer the tool call within " +
                         std::to_string(timeout.count() / 1000) + "s"};
  }
  return std::move(*x.outcome);
}

}  // namespace base
