#include <utility>  // before Asio (a 1.74 bug)

#include "webview/browser/browser_shell.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/constant_time.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/redact.h"
#include "platform/process.h"
#include "webview/browser/download_staging.h"
#include "webview/browser/event_hub.h"
#include "webview/browser/http_text.h"
#include "webview/browser/login_handover.h"
#include "webview/browser/session_ended.h"
#include "webview/browser/window_registry.h"
#include "webview/logging.h"
#include "webview/page_call.h"

namespace shell {

using namespace browser;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Largest request body accepted (4 MiB); a bigger body makes http::read fail, and serve then
// closes the connection.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// Echoes the request's HTTP version and keep-alive, so a plain error does not by itself end a
// keep-alive connection; prepare_payload sets Content-Length from the body.
Response plain(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// A page load without a session (a tab of an earlier run, a used sign-in link) gets a page a
// person can read; calls from scripts keep the bare status.
Response unauthorized(const Request& req) {
  // Any method other than GET or HEAD counts as a script call and gets the short text 401.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return plain(req, http::status::unauthorized, "Unauthorized");
  }
  Response res{http::status::unauthorized, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy", kSessionEndedPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::get) res.body() = session_ended_page();
  res.prepare_payload();
  return res;
}

class BrowserShellImpl final : public BrowserShell {
 public:
  // secret_, downloads_ and windows_ read options_ rather than the moved-from parameter; this
  // works because options_ is the first member, and so it is initialized first. acceptor_ likewise
  // needs ioc_ declared before it. The session id is a separate random string, so a login URL does
  // not contain the cookie value.
  explicit BrowserShellImpl(BrowserShellOptions options)
      : options_(std::move(options)),
        acceptor_(ioc_),
        secret_(first_secret(options_)),
        session_(common::random_alnum(43)),
        downloads_(options_.data_dir.empty() ? std::filesystem::path()
                                             : options_.data_dir / "browser-downloads"),
        windows_(options_.url_out) {}

  // A restart hands the asking tab the next sign-in; any other start makes its own.
  static std::string first_secret(const BrowserShellOptions& options) {
    // Without a data directory there is no handover to read; when take_login_handover finds
    // nothing, a fresh secret is made in the same way.
    if (options.restarting && !options.data_dir.empty()) {
      if (auto handed = take_login_handover(options.data_dir)) return *handed;
    }
    return common::random_alnum(43);
  }

  // Also runs when run() was never called, so the accept and connection threads are still joined;
  // stopping_ makes a second call return at once.
  ~BrowserShellImpl() override { stop_server(); }

  common::Status listen() {
    beast::error_code ec;
    if (options_.port != 0) {
      // A previous instance (a restart) may hold the port for a moment longer.
      for (int attempt = 0; attempt < 10; ++attempt) {
        // Waits 100 ms before each retry, so a held port delays start by at most about 0.9 s
        // before the fallback.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ec = bind_and_listen(options_.port);
        // Only a busy port is retried; any other error ends the loop and goes straight to the
        // fallback below.
        if (ec != asio::error::address_in_use) break;
      }
    }
    const auto refused = ec;
    // Port 0 asks the system for any free port; this is also the fallback when the chosen port
    // could not be had.
    if (options_.port == 0 || refused) ec = bind_and_listen(0);
    if (ec) return common::Error{"cannot listen on 127.0.0.1", ec.message()};
    // With port 0 the real port is known only after binding, so it is read back from the socket.
    port_ = acceptor_.local_endpoint().port();
    if (refused) {
      // The pages get another origin, so what they keep in local storage is not found this run.
      log()->warn("browser backend: port {} is not available ({}); listening on port {} instead",
                  options_.port, refused.message(), port_);
    }
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    windows_.set_origin(origin_);
    accept_thread_ = std::thread([this] { accept_loop(); });
    return {};
  }

  beast::error_code bind_and_listen(std::uint16_t port) {
    beast::error_code ec, ignored;
    // Closes the socket of an earlier attempt, so each retry starts from a fresh socket.
    if (acceptor_.is_open()) acceptor_.close(ignored);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return ec;
    platform::keep_from_children(acceptor_.native_handle());
    // Lets a restarted instance take the port while old connections linger in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // On any failure the acceptor is left closed and the first error is returned, which listen
    // compares with address_in_use.
    if (ec) acceptor_.close(ignored);
    return ec;
  }

  std::uint16_t port() const override { return port_; }
  // Carries the one-time secret, which is accepted only until its first successful use.
  std::string login_url() const override { return origin_ + "/__bridge/login?secret=" + secret_; }
  std::string_view backend_name() const override { return "browser"; }

  void set_hooks(Hooks hooks) override { hooks_ = std::move(hooks); }

  // Records the loop thread, then creates the startup windows (their errors are ignored) and runs
  // the setup hook before announcing the login URL. After that the thread only runs posted tasks
  // until exit() is called.
  int run() override {
    loop_thread_ = std::this_thread::get_id();
    for (const auto& w : desktop_ui::app_config().windows) {
      if (w.create_at_startup) (void)create_window(w, std::nullopt);
    }
    if (hooks_.setup) hooks_.setup();
    windows_.announce("QUENMARLE_URL=" + login_url());
    int code = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(loop_mutex_);
        loop_cv_.wait(lock, [this] { return exit_code_.has_value() || !loop_queue_.empty(); });
        // An exit wins over pending tasks: once exit_code_ is set, anything still queued is
        // dropped without running.
        if (exit_code_) {
          code = *exit_code_;
          break;
        }
        task = std::move(loop_queue_.front());
        loop_queue_.pop_front();
      }
      // Runs outside the lock, so a task can call post or exit itself without deadlocking.
      task();
    }
    if (hooks_.exit) hooks_.exit();
    // Stopping the server here ends any invoke still waiting: it sees is_stopping and answers 503.
    stop_server();
    return code;
  }

  void exit(int code) override {
    {
      std::lock_guard lock(loop_mutex_);
      // The first exit code wins; later calls only wake the loop again.
      if (!exit_code_) exit_code_ = code;
    }
    loop_cv_.notify_all();
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(loop_mutex_);
      // Work posted after exit is discarded, so a waiting invoke relies on its is_stopping check
      // rather than on a reply.
      if (exit_code_) return;
      loop_queue_.push_back(std::move(fn));
    }
    loop_cv_.notify_one();
  }

  // Windows are the browser's tabs: the shell only keeps track of their labels.
  common::Status create_window(const desktop_ui::WindowConfig& config,
                               std::optional<Position>) override {
    return windows_.create(config);
  }
  bool has_window(std::string_view label) override { return windows_.has(label); }
  common::Status show_window(std::string_view label) override {
    return windows_.set_visible(label, true);
  }
  common::Status hide_window(std::string_view label) override {
    return windows_.set_visible(label, false);
  }
  // These window operations have no counterpart in a tab; they only report an error when the label
  // is unknown.
  common::Status unminimize_window(std::string_view label) override { return known(label); }
  common::Status focus_window(std::string_view label) override { return known(label); }
  common::Status minimize_window(std::string_view label) override { return known(label); }
  common::Status toggle_maximize_window(std::string_view label) override { return known(label); }
  common::Status start_drag_window(std::string_view label) override { return known(label); }
  common::Status request_close_window(std::string_view label) override {
    if (auto k = known(label); !k) return k;
    // Deferred to the loop thread, where the other hooks also run. The label is copied because the
    // view may not outlive this call. A hook that returns true keeps the window; with no hook, the
    // window is forgotten.
    post([this, l = std::string(label)] {
      bool keep = hooks_.close_requested && hooks_.close_requested(l);
      if (!keep) windows_.forget(l);
    });
    return {};
  }
  bool has_default_icon() const override { return true; }
  common::Status set_window_icon_to_default(std::string_view label) override {
    return known(label);
  }
  std::optional<Monitor> primary_monitor() override { return std::nullopt; }

  // The event becomes one server-sent-event frame published to every open /__bridge/events stream.
  // Example: emit("x", 1) sends the line data: {"event":"x","payload":1} followed by a blank line.
  common::Status emit(std::string_view event, const common::Json& payload) override {
    if (!valid_event_name(event)) return common::Error{"invalid event name"};
    std::string frame =
        "data: " + common::to_compact(common::Json{{"event", event}, {"payload", payload}}) +
        "\n\n";
    events_.publish(frame);
    return {};
  }

  common::Status create_tray(const TraySpec&) override { return {}; }
  // No native dialogs in a browser tab: a save goes to a private folder and from there to the
  // browser as a download; a file to open cannot be chosen here.
  void dialog_save(const common::Json& options, Responder responder) override {
    // A string defaultPath names the file; otherwise it is "download". The resolved value is the
    // staged path inside browser-downloads, which /__bridge/download later takes by that same
    // path.
    std::string suggested = "download";
    if (auto it = options.find("defaultPath"); it != options.end() && it->is_string()) {
      suggested = it->get<std::string>();
    }
    auto staged = downloads_.stage(suggested);
    if (!staged) {
      responder.reject(common::chained_text(staged.error()));
      return;
    }
    responder.resolve(staged->string());
  }
  void dialog_open(const common::Json&, Responder responder) override {
    responder.reject("Choosing a file is not available in a browser tab");
  }
  // The page opens the link in a new tab itself once this call allows it.
  common::Status open_url(const std::string& url) override {
    // Only logs a redacted form of the URL and returns success; opening the link is left to the
    // page.
    log()->info("browser backend: the page opens a link to {} in a new tab",
                common::url_for_log(url));
    return {};
  }
  void prepare_restart() override {
    // The next instance reads this handover in first_secret. When there is no data directory, or
    // the write fails, no event is sent and open tabs are not told where to sign in.
    if (options_.data_dir.empty()) return;
    auto next = common::random_alnum(43);
    if (auto handed = write_login_handover(options_.data_dir, next); !handed) {
      log()->warn("browser backend: the next sign-in cannot be handed over: {}",
                  common::chained_text(handed.error()));
      return;
    }
    (void)emit("app-restarting", common::Json{{"login", "/__bridge/login?secret=" + next}});
  }
  void message_box(const std::string& caption, const std::string& text) override {
    // With no native dialog, the message goes to standard error.
    std::cerr << caption << "\n" << text << std::endl;
  }

 private:
  common::Status known(std::string_view label) { return windows_.known(label); }

  void stop_server() {
    {
      std::lock_guard lock(conns_mutex_);
      if (stopping_) return;
      stopping_ = true;
      // shutdown on the raw handles makes blocking accept and read calls on other threads return.
      // Doing it under conns_mutex_ keeps serve from registering or removing sockets meanwhile.
      if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto* s : open_sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    events_.close_all();
    // The accept thread is joined first, so no new connection is added while the list is swapped
    // out; the joins run without the lock because each serve takes conns_mutex_ as it ends.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Connection> connections;
    {
      std::lock_guard lock(conns_mutex_);
      connections.swap(connections_);
    }
    for (auto& c : connections) c.thread.join();
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(conns_mutex_);
      // Checked after every accept, so a connection accepted during shutdown is dropped and the
      // thread returns.
      if (stopping_) return;
      if (ec) continue;
      platform::keep_from_children(socket.native_handle());
      // Finished connections are joined here, so threads do not pile up.
      for (auto it = connections_.begin(); it != connections_.end();) {
        // The done flag is set only after serve returns, so this join waits at most for the thread
        // to exit.
        if (it->done->load()) {
          it->thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back(Connection{
          std::thread([this, done, s = std::make_shared<tcp::socket>(std::move(socket))] {
            serve(*s);
            done->store(true);
          }),
          done});
    }
  }

  void serve(tcp::socket& socket) {
    {
      std::lock_guard lock(conns_mutex_);
      // A socket registered after stop_server's shutdown pass would never be shut down, so serving
      // stops here.
      if (stopping_) return;
      open_sockets_.push_back(&socket);
    }
    // Idle keep-alive connections are dropped after a minute.
    timeval tv{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Kept across requests, because a read on a keep-alive connection may already hold bytes of
    // the next request.
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      // A parser handles a single message, so each request gets a fresh one, with the body cap
      // applied.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      Request req = parser.release();
      if (!handle(socket, req)) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(conns_mutex_);
    // Removed before serve returns and the socket is destroyed, so stop_server never shuts down a
    // freed socket.
    open_sockets_.remove(&socket);
  }

  // Answers one request; false when the connection is to be closed.
  bool handle(tcp::socket& socket, const Request& req) {
    beast::error_code ec;
    // Returns true only when the write succeeded and the response keeps the connection alive;
    // false makes serve close it.
    auto send = [&](Response res) {
      http::write(socket, res, ec);
      return !ec && res.keep_alive();
    };
    // DNS rebinding: only our exact loopback authority is served.
    if (req[http::field::host] != host_) {
      return send(plain(req, http::status::forbidden, "Forbidden"));
    }
    auto raw_target = req.target();
    std::string_view target(raw_target.data(), raw_target.size());
    std::string_view path = path_of(target);
    auto cookie_header = req[http::field::cookie];
    auto cookie =
        cookie_value(std::string_view(cookie_header.data(), cookie_header.size()), "qm_session");
    // A missing cookie means not signed in; the constant-time comparison keeps timing from
    // revealing how much of a guess matched.
    const bool signed_in = cookie && common::constant_time_equals(*cookie, session_);
    if (req.method() == http::verb::get && path == "/__bridge/login") {
      // One time: the secret is void once used (a copied or logged URL opens nothing), and the
      // cookie is a session id of its own. A browser already signed in is just sent on.
      auto given = query_param(target, "secret");
      bool first = false;
      // The flag is taken under login_mutex_ because connections run on separate threads, so only
      // one request can be the first. A right secret on a later use sets no cookie and counts only
      // when the browser is already signed in; otherwise the reply is 401.
      if (given && common::constant_time_equals(*given, secret_)) {
        std::lock_guard lock(login_mutex_);
        first = !login_used_;
        login_used_ = true;
      }
      if (!first && !signed_in) {
        return send(unauthorized(req));
      }
      Response res{http::status::found, req.version()};
      res.set(http::field::location, "/index.html");
      if (first) {
        // HttpOnly keeps the session id from page scripts, and SameSite=Strict keeps cross-site
        // requests from carrying it.
        res.set(http::field::set_cookie,
                "qm_session=" + session_ + "; HttpOnly; SameSite=Strict; Path=/");
      }
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return send(std::move(res));
    }
    // Every route below needs the session.
    if (!signed_in) return send(unauthorized(req));
    if (req.method() == http::verb::post) {
      // A POST must also come from our own origin, so a form on another site cannot invoke
      // commands even if the cookie were sent.
      if (req[http::field::origin] != origin_) {
        return send(plain(req, http::status::forbidden, "Forbidden"));
      }
      if (path == "/__bridge/invoke") return send(invoke(req));
      if (path == "/__bridge/quit") {
        // The tray's Quit, which this backend has no tray for.
        post([this] {
          if (hooks_.tray_menu) {
            hooks_.tray_menu("quit");
          } else {
            exit(0);
          }
        });
        return send(plain(req, http::status::ok, "Quitting"));
      }
      return send(plain(req, http::status::not_found, "Not Found"));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return send(plain(req, http::status::method_not_allowed, "Method Not Allowed"));
    }
    if (path == "/__bridge/events") {
      stream_events(socket);
      // The stream has taken over the connection, so it is closed when the stream ends.
      return false;
    }
    if (path == "/__bridge/download") return send(download(req, target));
    auto asset = options_.assets(path);
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset.mime_type);
    if (asset.content_security_policy) {
      res.set("Content-Security-Policy", *asset.content_security_policy);
    }
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::get) res.body() = std::move(asset.body);
    res.prepare_payload();
    // A HEAD body is empty, so prepare_payload reports length 0; the real asset length is set
    // afterwards so HEAD matches GET.
    if (req.method() == http::verb::head) res.content_length(asset.body.size());
    return send(std::move(res));
  }

  // Blocks this connection thread until the command, run on the loop thread, calls the responder.
  // The Outcome is shared with the responder, so a reply arriving after this returns still writes
  // into live memory.
  Response invoke(const Request& req) {
    auto reply = [&](const common::Json& body) {
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.body() = common::to_compact(body);
      res.prepare_payload();
      return res;
    };
    // The calling window is the page the browser says the call came from, never what the
    // page writes.
    auto referer = req[http::field::referer];
    auto window = window_of_page(std::string_view(referer.data(), referer.size()), origin_);
    if (!window) return plain(req, http::status::forbidden, "Forbidden");
    auto call = parse_page_call(req.body());
    if (!call) return plain(req, http::status::bad_request, "Bad Request");

    struct Outcome {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<std::pair<bool, common::Json>> value;
    };
    auto outcome = std::make_shared<Outcome>();
    Responder responder([outcome](bool ok, const common::Json& value) {
      {
        std::lock_guard lock(outcome->mutex);
        outcome->value.emplace(ok, value);
      }
      outcome->cv.notify_all();
    });
    Invocation inv{std::move(call->command), std::move(call->args), std::move(*window), responder};
    post([this, inv = std::move(inv)]() mutable { route_call(*this, hooks_, std::move(inv)); });
    std::unique_lock lock(outcome->mutex);
    // Commands may run for minutes; wake up now and then only to notice a shutdown.
    while (!outcome->value) {
      outcome->cv.wait_for(lock, std::chrono::milliseconds(250));
      if (!outcome->value && is_stopping()) {
        return plain(req, http::status::service_unavailable, "Shutting down");
      }
    }
    // The reply is {"ok":true,"value":...} or {"ok":false,"error":text}; an error that is not a
    // string is sent as its compact JSON text.
    if (outcome->value->first) return reply({{"ok", true}, {"value", outcome->value->second}});
    const auto& err = outcome->value->second;
    return reply({{"ok", false},
                  {"error", err.is_string() ? err.get<std::string>() : common::to_compact(err)}});
  }

  Response download(const Request& req, std::string_view target) {
    auto given = query_param(target, "path");
    // A missing path parameter, or one that cannot be percent-decoded, gives 400.
    auto wanted = given ? percent_decoded(*given) : std::nullopt;
    if (!wanted) return plain(req, http::status::bad_request, "Bad Request");
    auto file = downloads_.take(*wanted);
    // A staged file that take cannot give back yields 404, with the error's text as the body.
    if (!file) return plain(req, http::status::not_found, common::chained_text(file.error()));
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"" + file->name + "\"");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(file->bytes);
    res.prepare_payload();
    return res;
  }

  bool is_stopping() {
    std::lock_guard lock(conns_mutex_);
    return stopping_;
  }

  void stream_events(tcp::socket& socket) {
    // Headers and a first comment at once, so the page knows the stream is open.
    constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ok\n\n";
    // The hub writes the head and then each frame through this callback; a failed write returns
    // false, which ends this stream, and close_all in stop_server ends it too.
    events_.stream(kHead, [&socket](std::string_view bytes) {
      beast::error_code ec;
      asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    });
  }

  BrowserShellOptions options_;
  Hooks hooks_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  // One-time sign-in secret; it is valid only until login_used_ is set.
  std::string secret_;
  // Value of the qm_session cookie, fixed for the life of this instance.
  std::string session_;
  std::mutex login_mutex_;
  bool login_used_ = false;
  std::uint16_t port_ = 0;
  std::string host_;
  std::string origin_;
  std::thread accept_thread_;
  DownloadStaging downloads_;

  std::mutex conns_mutex_;
  bool stopping_ = false;
  // Sockets currently being served, so stop_server can shut them down; serve adds and removes each
  // one under conns_mutex_.
  std::list<tcp::socket*> open_sockets_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections_;

  EventHub events_;

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> loop_queue_;
  // Set once by the first exit(); post refuses work from then on.
  std::optional<int> exit_code_;
  std::thread::id loop_thread_;

  WindowRegistry windows_;
};

}  // namespace

common::Result<std::unique_ptr<BrowserShell>> make_browser_shell(BrowserShellOptions options) {
  // Without an asset server from the caller, the built-in desktop_ui assets are served.
  if (!options.assets) {
    options.assets = [](std::string_view path) { return desktop_ui::serve_asset(path, true); };
  }
  auto shell = std::make_unique<BrowserShellImpl>(std::move(options));
  // On a failed listen the shell is destroyed; its destructor's stop_server finds no accept thread
  // and no connections to join.
  if (auto listening = shell->listen(); !listening) return listening.error();
  return std::unique_ptr<BrowserShell>(std::move(shell));
}

}  // namespace shell
