#include "webview/browser/browser_shell.h"

#include <filesystem>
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

namespace {

using common::Json;
using testing_support::http_exchange;
using testing_support::http_request;

// The real backend with the real application hooks, its loop on a thread of its own.
class BrowserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::make_browser_shell(shell::BrowserShellOptions{});
    ASSERT_TRUE(made) << made.error().message;
    shell_ = std::move(*made);
    app_ = std::make_unique<app::App>(*shell_, runtime_);
    table_ = app::build_command_table();
    dispatcher_ = std::make_unique<app::Dispatcher>(*app_, table_);
    shell_->set_hooks(app::make_hooks(*app_, *dispatcher_, nullptr));
    loop_ = std::thread([this] { shell_->run(); });
    host_ = "127.0.0.1:" + std::to_string(shell_->port());
    origin_ = "http://" + host_;
    auto login = shell_->login_url();
    secret_ = login.substr(login.find("secret=") + 7);
    cookie_ = testing_support::sign_in(shell_->port(), login);
  }
  void TearDown() override {
    if (shell_) shell_->exit(0);
    if (loop_.joinable()) loop_.join();
  }

  std::optional<testing_support::HttpReply> invoke(const Json& call,
                                                   const std::string& origin = "use-default") {
    return http_exchange(shell_->port(),
                         http_request("POST", "/__bridge/invoke", host_, cookie_,
                                      origin == "use-default" ? origin_ : origin, call.dump()));
  }
  Json invoke_json(const Json& call) {
    auto r = invoke(call);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return Json::parse(r->body);
  }

  testing_support::TempHome home_;
  testing_support::SkipStartupTask skip_startup_;
  app::TaskRuntime runtime_;
  std::unique_ptr<shell::BrowserShell> shell_;
  std::unique_ptr<app::App> app_;
  app::CommandTable table_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  std::thread loop_;
  std::string host_, origin_, secret_, cookie_;
};

// A tab of an earlier run (its cookie names a session that is gone) or a used sign-in link
// reads why and how to go on, on Linux, with nothing that runs or loads from elsewhere.
void ExpectSessionEndedPage(testing_support::HttpReply reply) {
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.headers["content-type"].find("text/html"), std::string::npos);
  EXPECT_NE(reply.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  for (const char* text : {"This session has ended", "start Quenmarle again",
                           "dravimor-velmoran-app", "QUENMARLE_URL="}) {
    EXPECT_NE(reply.body.find(text), std::string::npos) << text;
  }
  for (const char* text : {"<script", "src=", "href=", ".exe", "Start menu", "C:\\"}) {
    EXPECT_EQ(reply.body.find(text), std::string::npos) << text;
  }
}

// The login URL works once: its secret is void after the first use, and the cookie it sets
// is a session id of its own (SetUp used it).
TEST_F(BrowserShellTest, LoginUrlIsOneTimeAndTheCookieIsASessionOfItsOwn) {
  EXPECT_EQ(secret_.size(), 43u);
  const std::string session = cookie_.substr(std::string("qm_session=").size());
  EXPECT_EQ(session.size(), 43u);
  EXPECT_NE(session, secret_);
  auto wrong =
      http_exchange(shell_->port(), http_request("GET", "/__bridge/login?secret=nope", host_));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->headers.count("set-cookie"), 0u);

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
  EXPECT_EQ(again->status, 302);
  EXPECT_EQ(again->headers["location"], "/index.html");
  EXPECT_EQ(again->headers.count("set-cookie"), 0u);
}

TEST_F(BrowserShellTest, EveryOtherRequestNeedsTheCookie) {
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
    EXPECT_EQ(call->body, "Unauthorized");
  }
  auto page =
      http_exchange(shell_->port(), http_request("GET", "/index.html", host_, "a=b; " + cookie_));
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->headers["content-type"].find("text/html"), std::string::npos);
  EXPECT_NE(page->headers["content-security-policy"].find("connect-src 'self'"), std::string::npos);
}

TEST_F(BrowserShellTest, HostMustBeOurExactAuthority) {
  auto port = std::to_string(shell_->port());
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
  EXPECT_EQ(invoke_json(call), (Json{{"ok", true}, {"value", "0.1.349"}}));
}

TEST_F(BrowserShellTest, CallsReachTheCommandsAndTheirErrors) {
  EXPECT_EQ(invoke_json({{"id", 2}, {"cmd", "close_App"}, {"args", Json::object()}}),
            (Json{{"ok", false}, {"error", "Command close_App not found"}}));
  EXPECT_EQ(
      invoke_json({{"id", 3}, {"cmd", "set_autostart_enabled"}, {"args", {{"enabled", "yes"}}}}),
      (Json{{"ok", false},
            {"error",
             "invalid args `enabled` for command `set_autostart_enabled`: invalid type: "
             "string \"yes\", expected a boolean"}}));
  EXPECT_EQ(invoke_json({{"id", 4}, {"cmd", "should_show_background_notice"}}),
            (Json{{"ok", true}, {"value", true}}));
  // Overlays may not open links; an unknown window may call nothing.
  auto refused = invoke_json({{"id", 5},
                              {"cmd", "shell:open_url"},
                              {"args", {{"path", "https://example.com"}}},
                              {"window", "prompt-overlay"}});
  EXPECT_EQ(refused["ok"], false);
  auto stranger = invoke_json(
      {{"id", 6}, {"cmd", "frontend_log"}, {"args", {{"message", "x"}}}, {"window", "elsewhere"}});
  EXPECT_EQ(stranger["ok"], false);
  auto bad = invoke(Json::array());
  EXPECT_EQ(bad->status, 400);
}

TEST_F(BrowserShellTest, ShellOperationsFollowTheWindowGrants) {
  struct Case {
    const char* window;
    const char* op;
    bool allowed;
  } cases[] = {
      {"main", "shell:window_minimize", true},
      {"main", "shell:window_toggle_maximize", true},
      {"main", "shell:dialog_open", true},
      {"main", "shell:dialog_save", true},
      {"prompt-overlay", "shell:window_start_drag", true},
      {"prompt-overlay", "shell:app_version", true},
      {"reminder-overlay", "shell:window_start_drag", true},
      {"prompt-overlay", "shell:window_minimize", false},
      {"prompt-overlay", "shell:dialog_open", false},
      {"reminder-overlay", "shell:dialog_save", false},
      {"reminder-overlay", "shell:window_toggle_maximize", false},
  };
  for (const auto& c : cases) {
    // The overlays exist only once created; grants are checked before the window is looked up.
    auto reply =
        invoke_json({{"id", 20}, {"cmd", c.op}, {"args", Json::object()}, {"window", c.window}});
    bool refused = reply["ok"] == false &&
                   reply["error"].get<std::string>().find("not allowed") != std::string::npos;
    EXPECT_EQ(!refused, c.allowed) << c.window << " " << c.op << " " << reply.dump();
  }
  // A link that is not a web, mail or phone address is refused even for the main window.
  auto file = invoke_json(
      {{"id", 21}, {"cmd", "shell:open_url"}, {"args", {{"path", "file:///etc/passwd"}}}});
  EXPECT_EQ(file["ok"], false);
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
  ASSERT_TRUE(stream.read_until(": ok\n\n"));
  EXPECT_NE(stream.seen().find("Content-Type: text/event-stream"), std::string::npos);
  ASSERT_TRUE(app_->emit("velmoran-state", {{"state", "velmoran_pending"}}));
  ASSERT_TRUE(app_->emit("service-status-changed", true));
  EXPECT_FALSE(app_->emit("bad name!", true));
  ASSERT_TRUE(stream.read_until("service-status-changed"));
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
  EXPECT_TRUE(stream.read_until(R"({"event":"reminders-sync","payload":[1,2]})"));
}

TEST_F(BrowserShellTest, ClosingAWindowHidesItWithTheNoticeOnce) {
  testing_support::SseReader stream(
      shell_->port(), http_request("GET", "/__bridge/events?window=main", host_, cookie_));
  ASSERT_TRUE(stream.read_until(": ok\n\n"));
  EXPECT_EQ(invoke_json({{"id", 8}, {"cmd", "shell:window_close"}, {"window", "main"}})["ok"],
            true);
  ASSERT_TRUE(stream.read_until(R"(data: {"event":"show-background-notice","payload":true})"));
  // Calls run in order on the loop, so this one sees the close handled to its end.
  EXPECT_EQ(invoke_json({{"id", 9}, {"cmd", "should_show_background_notice"}})["value"], false);
  EXPECT_TRUE(
      std::filesystem::exists(home_.data() / "dravimor-velmoran" / "background_notice_shown"));
  EXPECT_TRUE(shell_->has_window("main"));
  // The second close only hides: no second notice before the marker event below.
  invoke_json({{"id", 10}, {"cmd", "shell:window_close"}, {"window", "main"}});
  ASSERT_TRUE(app_->emit("marker", 1));
  ASSERT_TRUE(stream.read_until(R"("event":"marker")"));
  auto first = stream.seen().find("show-background-notice");
  EXPECT_EQ(stream.seen().find("show-background-notice", first + 1), std::string::npos);
}

}  // namespace
