/*
 * Exercises the browser shell end to end. Each fixture test builds a real shell and wires the app,
 * its command table and its dispatcher into it as hooks. It runs the shell's loop on a separate
 * thread, signs in once and then talks to it over loopback HTTP as a tab would. The tests cover
 * the sign-in link and session cookie, the Host, Origin and Referer checks in front of calls,
 * per-window grants, the event stream, closing a window, staged downloads and the login handover a
 * restart leaves in the data folder. The plain tests call the link decision, handover and staging
 * helpers directly, with no server.
 */
#include "webview/browser/browser_shell.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/task_runtime.h"
#include "app/wiring.h"
#include "support/http_client.h"
#include "support/skip_startup_task.h"
#include "support/temp_home.h"
#include "webview/browser/download_staging.h"
#include "webview/browser/login_handover.h"

namespace {

using common::Json;
using testing_support::http_exchange;
using testing_support::http_request;

// The real backend with the real application hooks, its loop on a thread of its own.
class BrowserShellTest : public ::testing::Test {
 protected:
  // The order matters: the hooks are set before the loop thread starts, and the port and login URL
  // are read only once the shell exists. sign_in spends the one-time secret, so every test starts
  // with that secret already used.
  void SetUp() override {
    // The app's data folder exists before any window (its logs are there).
    std::filesystem::create_directories(data_dir());
    auto made = shell::make_browser_shell(options());
    // A failed ASSERT here only leaves SetUp, and shell_ and loop_ stay empty, which TearDown
    // checks before using them.
    ASSERT_TRUE(made) << made.error().message;
    shell_ = std::move(*made);
    // The app holds the shell and the runtime. Members are destroyed in reverse order, so app_
    // goes before shell_ and runtime_.
    app_ = std::make_unique<app::App>(*shell_, runtime_);
    table_ = app::build_command_table();
    dispatcher_ = std::make_unique<app::Dispatcher>(*app_, table_);
    shell_->set_hooks(app::make_hooks(*app_, *dispatcher_, nullptr));
    // run() blocks until exit is called in TearDown. From here on the test reaches the shell only
    // over HTTP or through app_.
    loop_ = std::thread([this] { shell_->run(); });
    host_ = "127.0.0.1:" + std::to_string(shell_->port());
    origin_ = "http://" + host_;
    auto login = shell_->login_url();
    // Everything after "secret=" (7 characters) is the secret; the login test expects it to be 43
    // characters long.
    secret_ = login.substr(login.find("secret=") + 7);
    // Returns the Cookie header value that the sign-in set; later tests expect it to begin with
    // "qm_session=".
    cookie_ = testing_support::sign_in(shell_->port(), login);
  }
  // Only a shell made with restarting set takes the handover that prepare_restart leaves behind
  // (see the restart test).
  shell::BrowserShellOptions options(bool restarting = false) const {
    shell::BrowserShellOptions o;
    o.data_dir = data_dir();
    o.restarting = restarting;
    return o;
  }
  std::filesystem::path data_dir() const { return home_.data() / "dravimor-velmoran"; }

  // exit(0) makes run() return; without it join would block forever.
  void TearDown() override {
    if (shell_) shell_->exit(0);
    if (loop_.joinable()) loop_.join();
  }

  // A call as the page at `page` (a path of ours, else the whole Referer) makes it.
  std::optional<testing_support::HttpReply> invoke(const Json& call,
                                                   const std::string& origin = "use-default",
                                                   const std::string& page = "/index.html") {
    // "use-default" sends our own origin, and any other value, even an empty one, is sent as
    // given. A page that starts with '/' is sent as origin_ + page, so "/index.html" becomes our
    // origin followed by /index.html. Anything else, including "", is sent raw as the Referer.
    return http_exchange(shell_->port(),
                         http_request("POST", "/__bridge/invoke", host_, cookie_,
                                      origin == "use-default" ? origin_ : origin, call.dump(),
                                      page.starts_with('/') ? origin_ + page : page));
  }
  // Command failures still arrive as HTTP 200 with ok false, so this only parses the body and
  // leaves ok for the caller to check.
  Json invoke_json(const Json& call, const std::string& page = "/index.html") {
    auto r = invoke(call, "use-default", page);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return Json::parse(r->body);
  }

  // Declared first so the temporary home is destroyed last, after everything that writes into it.
  testing_support::TempHome home_;
  testing_support::SkipStartupTask skip_startup_;
  app::TaskRuntime runtime_;
  std::unique_ptr<shell::BrowserShell> shell_;
  std::unique_ptr<app::App> app_;
  app::CommandTable table_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  std::thread loop_;
  // secret_ is the spent login secret, and cookie_ is the full "qm_session=..." pair sent with
  // each request.
  std::string host_, origin_, secret_, cookie_;
};

// A tab of an earlier run (its cookie names a session that is gone) or a used sign-in link
// reads why and how to go on, on Linux, with nothing that runs or loads from elsewhere.
void ExpectSessionEndedPage(testing_support::HttpReply reply) {
  // The ended page is HTML with a content security policy of default-src 'none', so it can load
  // and run nothing.
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.headers["content-type"].find("text/html"), std::string::npos);
  EXPECT_NE(reply.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  for (const char* text : {"This session has ended", "start Quenmarle again",
                           "dravimor-velmoran-app", "QUENMARLE_URL="}) {
    EXPECT_NE(reply.body.find(text), std::string::npos) << text;
  }
  // It must carry no script, no reference to another resource and no Windows-only instructions.
  for (const char* text : {"<script", "src=", "href=", ".exe", "Start menu", "C:\\"}) {
    EXPECT_EQ(reply.body.find(text), std::string::npos) << text;
  }
}

// The login URL works once: its secret is void after the first use, and the cookie it sets
// is a session id of its own (SetUp used it).
TEST_F(BrowserShellTest, LoginUrlIsOneTimeAndTheCookieIsASessionOfItsOwn) {
  // The session id is as long as the secret but differs from it, so the cookie is not the secret
  // reused.
  EXPECT_EQ(secret_.size(), 43u);
  const std::string session = cookie_.substr(std::string("qm_session=").size());
  EXPECT_EQ(session.size(), 43u);
  EXPECT_NE(session, secret_);
  // A wrong secret is refused with 401 and sets no cookie.
  auto wrong =
      http_exchange(shell_->port(), http_request("GET", "/__bridge/login?secret=nope", host_));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->headers.count("set-cookie"), 0u);

  // The same secret used again without the cookie gets the ended page, not a second session.
  auto used = http_exchange(shell_->port(),
                            http_request("GET", "/__bridge/login?secret=" + secret_, host_));
  ASSERT_TRUE(used);
  EXPECT_EQ(used->status, 401) << "a used login URL opens nothing";
  EXPECT_EQ(used->headers.count("set-cookie"), 0u);
  ExpectSessionEndedPage(*used);

  // The browser that signed in may open it again: it is sent on, and gets no new cookie.
  auto again = http_exchange(
      shell_->port(), http_request("GET", "/__bridge/login?secret=" + secret_, host_, cookie_));
  ASSERT_TRUE(again);
  // With the session cookie, the spent link redirects to the main page and does not fail.
  EXPECT_EQ(again->status, 302);
  EXPECT_EQ(again->headers["location"], "/index.html");
  EXPECT_EQ(again->headers.count("set-cookie"), 0u);
}

TEST_F(BrowserShellTest, EveryOtherRequestNeedsTheCookie) {
  // Each cookie is wrong in its own way: missing, a wrong value, an extra character, the right
  // value under another name (substr(11) drops "qm_session="), and the login secret used as a
  // session.
  for (const std::string& cookie :
       std::vector<std::string>{"", "qm_session=wrong", cookie_ + "x",
                                "other=" + cookie_.substr(11), "qm_session=" + secret_}) {
    auto page = http_exchange(shell_->port(), http_request("GET", "/index.html", host_, cookie));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 401) << cookie;
    ExpectSessionEndedPage(*page);
    auto call = http_exchange(shell_->port(),
                              http_request("POST", "/__bridge/invoke", host_, cookie, origin_,
                                           R"({"id":1,"cmd":"shell:app_version","args":{}})"));
    EXPECT_EQ(call->status, 401) << cookie;
    // A script's call gets the bare status, not a page.
    EXPECT_EQ(call->headers["content-type"].find("text/html"), std::string::npos);
    // Calls get a plain-text 401, while page requests get the ended page.
    EXPECT_EQ(call->body, "Unauthorized");
  }
  // The session cookie is still found when another cookie comes first in the header.
  auto page =
      http_exchange(shell_->port(), http_request("GET", "/index.html", host_, "a=b; " + cookie_));
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->headers["content-type"].find("text/html"), std::string::npos);
  // The served page may connect only to its own origin.
  EXPECT_NE(page->headers["content-security-policy"].find("connect-src 'self'"), std::string::npos);
}

TEST_F(BrowserShellTest, HostMustBeOurExactAuthority) {
  auto port = std::to_string(shell_->port());
  // The Host must match exactly, port included. An empty host, another name for the loopback, a
  // missing port, a wrong port and a foreign name all get 403, even with a valid secret or cookie.
  for (const std::string& host : std::vector<std::string>{"", "localhost:" + port, "127.0.0.1",
                                                          "127.0.0.1:1", "evil.example:" + port}) {
    auto login = http_exchange(shell_->port(),
                               http_request("GET", "/__bridge/login?secret=" + secret_, host));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 403) << host;
    auto page = http_exchange(shell_->port(), http_request("GET", "/index.html", host, cookie_));
    EXPECT_EQ(page->status, 403) << host;
  }
}

TEST_F(BrowserShellTest, PostsMustComeFromOurOrigin) {
  Json call = {{"id", 1}, {"cmd", "shell:app_version"}, {"args", Json::object()}};
  for (const std::string& origin :
       std::vector<std::string>{"", "null", "http://localhost:" + std::to_string(shell_->port()),
                                origin_ + "/", "http://127.0.0.1:1"}) {
    auto r = invoke(call, origin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << origin;
  }
  // The same call from our own origin succeeds, so the refusals above came from the Origin alone.
  EXPECT_EQ(invoke_json(call), (Json{{"ok", true}, {"value", "0.1.349"}}));
}

TEST_F(BrowserShellTest, CallsReachTheCommandsAndTheirErrors) {
  // Unknown commands and badly typed arguments are not HTTP errors: they return 200 with ok false
  // and the dispatcher's message.
  EXPECT_EQ(invoke_json({{"id", 2}, {"cmd", "close_App"}, {"args", Json::object()}}),
            (Json{{"ok", false}, {"error", "Command close_App not found"}}));
  EXPECT_EQ(
      invoke_json({{"id", 3}, {"cmd", "set_autostart_enabled"}, {"args", {{"enabled", "yes"}}}}),
      (Json{{"ok", false},
            {"error",
             "invalid args `enabled` for command `set_autostart_enabled`: invalid type: "
             "string \"yes\", expected a boolean"}}));
  // A call with no args field is still accepted.
  EXPECT_EQ(invoke_json({{"id", 4}, {"cmd", "should_show_background_notice"}}),
            (Json{{"ok", true}, {"value", true}}));
  // Overlays may not open links.
  auto refused = invoke_json(
      {{"id", 5}, {"cmd", "shell:open_url"}, {"args", {{"path", "https://example.com"}}}},
      "/prompt-overlay.html");
  EXPECT_EQ(refused["ok"], false);
  // A body that is not an object, that lacks cmd, or whose cmd is not a string is a 400, not an ok
  // false answer.
  for (const Json& bad : {Json::array(), Json{{"id", 6}}, Json{{"cmd", 6}}}) {
    EXPECT_EQ(invoke(bad)->status, 400) << bad.dump();
  }
}

// The calling window is the page the browser names as the call's source: a page's word for
// its window is not heard, and a call no page of ours made is refused.
TEST_F(BrowserShellTest, TheCallingWindowIsThePageTheCallCameFrom) {
  const std::string port = std::to_string(shell_->port());
  struct Case {
    std::string referer;  // a path of ours, or the whole Referer
    const char* window;   // nullptr: refused as a whole
  } cases[] = {
      {"/index.html", "main"},
      {"/", "main"},
      {origin_, "main"},
      {"/index", "main"},
      // Every other path of ours answers with the main page.
      {"/settings/", "main"},
      {"/prompt-overlay.html", "prompt-overlay"},
      {"/prompt-overlay", "prompt-overlay"},
      {"/prompt-overlay/", "prompt-overlay"},
      {"/reminder-overlay.html?from=tray#top", "reminder-overlay"},
      {"/reminder%2Doverlay.html", "reminder-overlay"},
      {"", nullptr},
      {"/%zz", nullptr},
      {"http://127.0.0.1:1/index.html", nullptr},
      {"http://localhost:" + port + "/index.html", nullptr},
      {origin_ + "0/index.html", nullptr},
      {"index.html", nullptr},
  };
  for (const auto& c : cases) {
    // Each page claims to be the main window: only the main page is allowed to minimize.
    auto reply = invoke({{"id", 30}, {"cmd", "shell:window_minimize"}, {"window", "main"}},
                        "use-default", c.referer);
    ASSERT_TRUE(reply) << c.referer;
    // 403 goes to a Referer that is empty, has broken percent-encoding, names another host or
    // port, or is not an absolute URL of ours.
    if (!c.window) {
      EXPECT_EQ(reply->status, 403) << c.referer;
      continue;
    }
    ASSERT_EQ(reply->status, 200) << c.referer;
    const Json answer = Json::parse(reply->body);
    // Only main may minimize, so an overlay Referer gets an error naming the overlay. That shows
    // the window field in the body was ignored.
    if (std::string(c.window) == "main") {
      EXPECT_EQ(answer, (Json{{"ok", true}, {"value", nullptr}})) << c.referer;
    } else {
      EXPECT_EQ(answer["error"],
                std::string("shell:window_minimize not allowed on window ") + c.window)
          << c.referer;
    }
  }
}

TEST_F(BrowserShellTest, ShellOperationsFollowTheWindowGrants) {
  struct Case {
    const char* page;
    const char* op;
    bool allowed;
  } cases[] = {
      {"/index.html", "shell:window_minimize", true},
      {"/index.html", "shell:window_toggle_maximize", true},
      {"/index.html", "shell:dialog_open", true},
      {"/index.html", "shell:dialog_save", true},
      {"/prompt-overlay.html", "shell:window_start_drag", true},
      {"/prompt-overlay.html", "shell:app_version", true},
      {"/reminder-overlay.html", "shell:window_start_drag", true},
      {"/prompt-overlay.html", "shell:window_minimize", false},
      {"/prompt-overlay.html", "shell:dialog_open", false},
      {"/reminder-overlay.html", "shell:dialog_save", false},
      {"/reminder-overlay.html", "shell:window_toggle_maximize", false},
  };
  for (const auto& c : cases) {
    // The overlays exist only once created; grants are checked before the window is looked up.
    auto reply = invoke_json({{"id", 20}, {"cmd", c.op}, {"args", Json::object()}}, c.page);
    // Only an error containing "not allowed" counts as refused. Other failures, such as a missing
    // overlay window, count as allowed because the grant check passed.
    bool refused = reply["ok"] == false &&
                   reply["error"].get<std::string>().find("not allowed") != std::string::npos;
    EXPECT_EQ(!refused, c.allowed) << c.page << " " << c.op << " " << reply.dump();
  }
  // A link that is not a web, mail or phone address is refused even for the main window.
  auto file = invoke_json(
      {{"id", 21}, {"cmd", "shell:open_url"}, {"args", {{"path", "file:///etc/passwd"}}}});
  // A file: link fails for main as well.
  EXPECT_EQ(file["ok"], false);
  // An extra "with" argument is refused, even next to an https link.
  auto with = invoke_json({{"id", 22},
                           {"cmd", "shell:open_url"},
                           {"args", {{"path", "https://example.com"}, {"with", "/bin/sh"}}}});
  EXPECT_EQ(with["ok"], false);
}

// One decision for a link opened by a call and by a page following it (desktop backend).
TEST(OpenUrl, WindowGrantAndLinkPatternDecide) {
  struct Case {
    const char* window;
    const char* url;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"main", "https://example.com/docs", nullptr},
      {"main", "mailto:someone@example.com", nullptr},
      {"main", "file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
      {"main", "javascript:alert(1)", "Not allowed to open url javascript:alert(1)"},
      {"prompt-overlay", "https://example.com",
       "shell:open_url not allowed on window prompt-overlay"},
      {"reminder-overlay", "https://example.com",
       "shell:open_url not allowed on window reminder-overlay"},
      {"elsewhere", "https://example.com", "shell:open_url not allowed on window elsewhere"},
  };
  for (const auto& c : cases) {
    // An https link from an overlay or an unknown window fails on that window's grant, while main
    // fails only on a disallowed scheme. The messages are compared exactly.
    auto decided = shell::may_open_url(c.window, c.url);
    if (!c.error) {
      EXPECT_TRUE(decided) << c.window << " " << c.url;
    } else {
      ASSERT_FALSE(decided) << c.window << " " << c.url;
      EXPECT_EQ(decided.error().message, c.error);
    }
  }
}

TEST_F(BrowserShellTest, EventsReachTheStreamInOrder) {
  testing_support::SseReader stream(
      shell_->port(), http_request("GET", "/__bridge/events?window=main", host_, cookie_));
  // The stream writes ": ok" first, and waiting for it keeps the emits below from racing the
  // subscription.
  ASSERT_TRUE(stream.read_until(": ok\n\n"));
  EXPECT_NE(stream.seen().find("Content-Type: text/event-stream"), std::string::npos);
  ASSERT_TRUE(app_->emit("velmoran-state", {{"state", "velmoran_pending"}}));
  ASSERT_TRUE(app_->emit("service-status-changed", true));
  // A name with a space and '!' is rejected: emit returns false.
  EXPECT_FALSE(app_->emit("bad name!", true));
  ASSERT_TRUE(stream.read_until("service-status-changed"));
  // Each event is an SSE data line of {event, payload} followed by a blank line, and the first
  // must come before the second.
  auto first = stream.seen().find(
      R"(data: {"event":"velmoran-state","payload":{"state":"velmoran_pending"}})"
      "\n\n");
  auto second = stream.seen().find(R"(data: {"event":"service-status-changed","payload":true})");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);

  // A page's emit reaches every page.
  invoke_json({{"id", 7},
               {"cmd", "shell:emit"},
               {"args", {{"event", "reminders-sync"}, {"payload", {1, 2}}}}});
  // shell:emit from a page is broadcast on the same stream.
  EXPECT_TRUE(stream.read_until(R"({"event":"reminders-sync","payload":[1,2]})"));
}

TEST_F(BrowserShellTest, ClosingAWindowHidesItWithTheNoticeOnce) {
  testing_support::SseReader stream(
      shell_->port(), http_request("GET", "/__bridge/events?window=main", host_, cookie_));
  ASSERT_TRUE(stream.read_until(": ok\n\n"));
  // The first close of main emits show-background-notice.
  EXPECT_EQ(invoke_json({{"id", 8}, {"cmd", "shell:window_close"}})["ok"], true);
  ASSERT_TRUE(stream.read_until(R"(data: {"event":"show-background-notice","payload":true})"));
  // Calls run in order on the loop, so this one sees the close handled to its end.
  EXPECT_EQ(invoke_json({{"id", 9}, {"cmd", "should_show_background_notice"}})["value"], false);
  // The marker file in the data folder is what keeps the notice from being shown again.
  EXPECT_TRUE(
      std::filesystem::exists(home_.data() / "dravimor-velmoran" / "background_notice_shown"));
  // Closing hides the window; it is not destroyed.
  EXPECT_TRUE(shell_->has_window("main"));
  // The second close only hides: no second notice before the marker event below.
  invoke_json({{"id", 10}, {"cmd", "shell:window_close"}});
  // The marker is emitted after the second close has been handled, so any second notice would show
  // up before it in the stream.
  ASSERT_TRUE(app_->emit("marker", 1));
  ASSERT_TRUE(stream.read_until(R"("event":"marker")"));
  auto first = stream.seen().find("show-background-notice");
  EXPECT_EQ(stream.seen().find("show-background-notice", first + 1), std::string::npos);
}

// Where a save dialog sends a tab's file: the tab downloads it once, and nothing but a file
// saved there this run is ever served.
TEST_F(BrowserShellTest, ASaveIsServedOnceAsADownload) {
  auto answer =
      invoke_json({{"id", 11},
                   {"cmd", "shell:dialog_save"},
                   {"args", {{"options", {{"defaultPath", "/far/away/audit \"1\".csv"}}}}}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The default path's folder is dropped, and the quotes and the space become underscores: audit
  // "1".csv becomes audit__1_.csv, in its own folder under browser-downloads.
  const std::filesystem::path saved = answer["value"].get<std::string>();
  EXPECT_EQ(saved.parent_path().parent_path(), data_dir() / "browser-downloads");
  EXPECT_EQ(saved.filename(), "audit__1_.csv");
  std::ofstream(saved) << "a,b\n1,2\n";
  // Percent-encodes every byte that is not alphanumeric, so '/' is sent as %2F and '.' as %2E.
  auto get = [&](const std::string& path, const std::string& cookie) {
    std::string encoded;
    for (unsigned char c : path) {
      char hex[4];
      // "%%%02X" writes a '%' and two uppercase hex digits, which with the terminator fills the
      // 4-byte buffer.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return http_exchange(shell_->port(),
                         http_request("GET", "/__bridge/download?path=" + encoded, host_, cookie));
  };
  // The download endpoint also needs the session cookie.
  EXPECT_EQ(get(saved.string(), "")->status, 401);
  auto first = get(saved.string(), cookie_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "a,b\n1,2\n");
  EXPECT_EQ(first->headers["content-disposition"], "attachment; filename=\"audit__1_.csv\"");
  // Serving the file removes its staging folder, so asking again gets 404.
  EXPECT_FALSE(std::filesystem::exists(saved.parent_path()));
  EXPECT_EQ(get(saved.string(), cookie_)->status, 404);

  // Anything else: a file never handed out, a way out of a staged folder, a link planted there.
  auto other = invoke_json({{"id", 12}, {"cmd", "shell:dialog_save"}, {"args", {{"options", {}}}}});
  const std::filesystem::path staged = other["value"].get<std::string>();
  // A symlink planted at a handed-out path checks that links are not followed.
  std::filesystem::create_symlink("/etc/hostname", staged);
  // These are a file never staged, a path climbing out with "..", the staging root itself and the
  // planted link. Each gets the same 404 as a missing file.
  for (const std::string& path :
       {std::string("/etc/hostname"), (staged.parent_path() / ".." / "x").string(),
        (data_dir() / "browser-downloads").string(), staged.string()}) {
    auto refused = get(path, cookie_);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << path;
  }
  auto open = invoke_json({{"id", 13}, {"cmd", "shell:dialog_open"}, {"args", {{"options", {}}}}});
  // Opening a file is not possible from a tab, and the call reports an error, not a cancel.
  EXPECT_EQ(open["ok"], false) << "a tab cannot pick a file: it says so, not cancelled";
}

// A restart asked for in a tab: the tab learns the next sign-in, the next instance (and only
// one started as a restart) takes it from the app's folder, once.
TEST_F(BrowserShellTest, ARestartHandsTheNextSignInToTheNextInstanceOnce) {
  testing_support::SseReader stream(
      shell_->port(), http_request("GET", "/__bridge/events?window=main", host_, cookie_));
  ASSERT_TRUE(stream.read_until(": ok\n\n"));
  // prepare_restart writes the next secret to the handover file and sends tabs an app-restarting
  // event that carries the next login URL.
  shell_->prepare_restart();
  const std::string marker = "/__bridge/login?secret=";
  // Reads to the end of the event's nested payload, then takes the 43 characters after the login
  // marker.
  ASSERT_TRUE(stream.read_until("\"}}"));
  auto at = stream.seen().find(R"({"event":"app-restarting","payload":{"login":")");
  ASSERT_NE(at, std::string::npos) << stream.seen();
  const std::string next = stream.seen().substr(stream.seen().find(marker, at) + marker.size(), 43);
  EXPECT_NE(next, secret_);
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "browser-login-handover").c_str(), &st), 0);
  // Only the owner may read or write the handover file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A shell not started as a restart ignores the handover and leaves it in place for the restarted
  // one below.
  auto plain_start = shell::make_browser_shell(options(false));
  ASSERT_TRUE(plain_start);
  EXPECT_EQ((*plain_start)->login_url().find(next), std::string::npos);
  auto restarted = shell::make_browser_shell(options(true));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(
      (*restarted)->login_url().substr((*restarted)->login_url().find(marker) + marker.size()),
      next);
  // Taking the handover deletes the file.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "browser-login-handover"));
  // A second restart finds no handover and makes a fresh secret.
  auto again = shell::make_browser_shell(options(true));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->login_url().find(next), std::string::npos);
}

TEST(LoginHandover, OnlyARegularFileOfOursWithASecretIsTaken) {
  testing_support::TempHome home;
  const auto dir = home.data();
  std::filesystem::create_directories(dir);
  const auto file = dir / "browser-login-handover";
  const std::string good(43, 'a');
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // The refused cases are a symlink to a good secret, 44 characters, a '/' among 43, and a
  // directory.
  const std::vector<Case> refused{
      {"a link",
       [&] {
         std::ofstream(dir / "elsewhere") << good;
         std::filesystem::create_symlink(dir / "elsewhere", file);
       }},
      {"too long", [&] { std::ofstream(file) << good << "b"; }},
      {"not a secret's letters", [&] { std::ofstream(file) << std::string(42, 'a') << "/"; }},
      {"a folder", [&] { std::filesystem::create_directory(file); }},
  };
  for (const auto& c : refused) {
    c.plant();
    EXPECT_EQ(shell::browser::take_login_handover(dir), std::nullopt) << c.name;
    std::error_code ec;
    // The error_code overload keeps a missing path from throwing between cases.
    std::filesystem::remove_all(file, ec);
  }
  // write_login_handover refuses a secret of the wrong shape.
  EXPECT_FALSE(shell::browser::write_login_handover(dir, "short"));
  ASSERT_TRUE(shell::browser::write_login_handover(dir, good));
  EXPECT_EQ(shell::browser::take_login_handover(dir), good);
  // A written handover is taken once; the second take finds nothing.
  EXPECT_EQ(shell::browser::take_login_handover(dir), std::nullopt);
}

TEST(DownloadStaging, ALargeFileIsRefusedAndItsFolderCleared) {
  testing_support::TempHome home;
  shell::browser::DownloadStaging staging(home.data() / "dl", 8);
  auto path = staging.stage("big.bin");
  ASSERT_TRUE(path);
  // Nine bytes exceed the 8-byte bound given to the constructor, so take fails and the file's
  // folder is removed.
  std::ofstream(*path) << "123456789";
  EXPECT_FALSE(staging.take(path->string()));
  EXPECT_FALSE(std::filesystem::exists(path->parent_path()));
  // A staging area with an empty folder path stages nothing.
  EXPECT_FALSE(shell::browser::DownloadStaging({}).stage("x")) << "no folder: no saves";
}

}  // namespace
