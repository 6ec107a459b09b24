// The real application binary in browser mode: start-up, single instance, exit.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/agent_platform/vault.h"
#include "common/fs.h"
#include "platform/app_folders.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port held open (listening) until closed.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class AppProcessTest : public ::testing::Test {
 protected:
  platform::ChildProcess start(std::vector<std::string> extra_args = {},
                               std::string browser_port = "0") {
    std::vector<std::string> argv{QM_APP_BINARY};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    platform::SpawnOptions o;
    o.capture_stdout = true;
    o.null_stdin = true;
    o.env = {{"HOME", home_.root().string()},
             {"XDG_DATA_HOME", home_.data().string()},
             {"XDG_CONFIG_HOME", home_.config().string()},
             {"QUENMARLE_BACKEND", "browser"},
             {"QUENMARLE_BROWSER_PORT", browser_port},
             // The start-up task would clear and take the real service and gateway ports.
             {"QUENMARLE_E2E", "1"},
             {"QUENMARLE_E2E_SKIP_STARTUP_TASK", "1"},
             {"DISPLAY", ""},
             {"WAYLAND_DISPLAY", ""},
             // Others' gateways on this machine listen on the default ports.
             {"QUENMARLE_GATEWAY_PORT", std::to_string(gateway_port_)}};
    auto child = platform::ChildProcess::spawn(argv, o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    return std::move(*child);
  }

  // The login URL that the app prints; empty when none came.
  static std::string url_of(platform::ChildProcess& app) {
    for (;;) {
      auto line = app.read_stdout_line(60s);
      if (!line) return {};
      if (line->starts_with("QUENMARLE_URL=")) return line->substr(14);
    }
  }

  static std::uint16_t port_of(const std::string& url) {
    auto start = url.find(':', 7) + 1;
    return static_cast<std::uint16_t>(std::stoi(url.substr(start, url.find('/', start) - start)));
  }

  static testing_support::HttpReply call(const std::string& url, const std::string& cmd) {
    auto port = port_of(url);
    std::string host = "127.0.0.1:" + std::to_string(port);
    // The login URL is one-time: the session cookie it gave is kept for the next calls.
    static std::map<std::string, std::string> sessions;
    std::string& cookie = sessions[url];
    if (cookie.empty()) cookie = testing_support::sign_in(port, url);
    auto reply = testing_support::http_exchange(
        port,
        testing_support::http_request("POST", "/__bridge/invoke", host, cookie, "http://" + host,
                                      R"({"id":1,"cmd":")" + cmd + R"(","args":{}})",
                                      "http://" + host + "/index.html"));
    return reply.value_or(testing_support::HttpReply{});
  }

  std::string app_log() {
    std::string all;
    auto dir = home_.data() / "DravimorVelmoran" / "logs";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with("app")) {
        all += common::read_file(e.path()).value_or("");
      }
    }
    return all;
  }

  bool log_contains(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (app_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing_support::TempHome home_;
  std::uint16_t gateway_port_ = [] {
    Listener probe;
    return probe.port();
  }();
};

// `act` on a fresh TCP socket with 127.0.0.1:`port`; the socket is closed after.
template <typename Act>
bool on_loopback(std::uint16_t port, Act act) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = act(fd, reinterpret_cast<const sockaddr*>(&addr), socklen_t{sizeof addr});
  ::close(fd);
  return ok;
}

// A listener in a process of its own (one of ours would take the test down with it).
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    platform::SpawnOptions o;
    o.null_stdin = true;
    auto child = platform::ChildProcess::spawn(
        {"node", "-e",
         "require('net').createServer().listen(" + std::to_string(port) + ", '127.0.0.1')"},
        o);
    if (child) child_.emplace(std::move(*child));
  }
  ~ForeignListener() {
    if (child_) {
      child_->kill();
      (void)child_->wait_for(5s);
    }
  }
  bool listening(std::uint16_t port) {
    for (int i = 0; i < 200 && alive(); ++i) {
      if (connects(port)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool alive() { return child_ && !child_->try_wait(); }

 private:
  static bool connects(std::uint16_t port) {
    return on_loopback(
        port, [](int fd, const sockaddr* a, socklen_t n) { return ::connect(fd, a, n) == 0; });
  }
  std::optional<platform::ChildProcess> child_;
};

bool port_free(std::uint16_t port) {
  return on_loopback(port, [](int fd, const sockaddr* a, socklen_t n) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(fd, a, n) == 0;
  });
}

TEST_F(AppProcessTest, SecondInstanceActivatesTheFirstAndExitsZero) {
  auto first = start();
  auto url = url_of(first);
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));

  // A second instance leaves the running one's web-view caches alone.
  auto webview = home_.data() / "ai.dravimor.velmoran";
  fs::create_directories(webview / "EBWebView" / "Default" / "Cache");
  ASSERT_TRUE(common::write_file_atomic(webview / ".last-ui-version", "0.0.1"));
  auto second = start();
  EXPECT_EQ(second.wait_for(60s), 0);
  EXPECT_TRUE(
      log_contains("Another Quenmarle instance is already running — activating it and exiting"));
  EXPECT_TRUE(fs::exists(webview / "EBWebView" / "Default" / "Cache"));
  EXPECT_EQ(common::read_file(webview / ".last-ui-version").value_or(""), "0.0.1");
  EXPECT_TRUE(log_contains("Another instance asked for the main window"));

  // The reply may not get out before the process ends.
  call(url, "close_app");
  EXPECT_EQ(first.wait_for(60s), 0);
  auto log = app_log();
  EXPECT_NE(log.find("Quenmarle starting — version 0.1.349"), std::string::npos);
  EXPECT_NE(log.find("webview setup complete"), std::string::npos);
  // close_app cleans up, and the exit event once more.
  auto done = log.find("cleanup_on_exit: done");
  ASSERT_NE(done, std::string::npos);
  EXPECT_NE(log.find("cleanup_on_exit: done", done + 1), std::string::npos);
  EXPECT_TRUE(fs::exists(home_.data() / "ai.dravimor.velmoran" / ".last-ui-version"));
}

TEST_F(AppProcessTest, RestartReplacesTheInstanceOnTheSamePort) {
  Listener probe;
  auto port = probe.port();
  probe.close();
  auto first = start({}, std::to_string(port));
  auto url = url_of(first);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(port_of(url), port);
  call(url, "restart_app");
  EXPECT_EQ(first.wait_for(60s), 0);
  // The new instance shares our stdout pipe and prints its own URL; the same origin keeps the
  // pages' local storage.
  auto next_url = url_of(first);
  ASSERT_FALSE(next_url.empty());
  EXPECT_NE(next_url, url);
  EXPECT_EQ(port_of(next_url), port);
  EXPECT_TRUE(log_contains("restart_app: new instance spawned (PID "));
  call(next_url, "close_app");
  // The new instance is not our child; it must be gone before the folder is removed.
  for (int i = 0; i < 200 && fs::exists(home_.data() / "dravimor-velmoran" / "velmoran.sock");
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(AppProcessTest, TakenPortFallsBackToAFreeOneAndSaysSo) {
  Listener holder;
  auto app = start({}, std::to_string(holder.port()));
  auto url = url_of(app);
  ASSERT_FALSE(url.empty());
  EXPECT_NE(port_of(url), holder.port());
  EXPECT_TRUE(log_contains("browser backend: port " + std::to_string(holder.port()) +
                           " is not available (Address already in use); listening on port " +
                           std::to_string(port_of(url)) + " instead"));
  call(url, "close_app");
  EXPECT_EQ(app.wait_for(60s), 0);
}

TEST_F(AppProcessTest, RestartingInstanceRetriesTheLockFiveTimes) {
  // This test process holds the lock as the old instance would.
  auto held = platform::InstanceLock::try_acquire(home_.data() / "dravimor-velmoran");
  ASSERT_TRUE(held);
  auto plain = start();
  EXPECT_EQ(plain.wait_for(60s), 0);
  EXPECT_EQ(app_log().find("Restart: waiting"), std::string::npos);

  auto restarted = start({"--restarting"});
  EXPECT_EQ(restarted.wait_for(60s), 0);
  auto log = app_log();
  for (int n = 1; n <= 4; ++n) {
    EXPECT_NE(log.find("Restart: waiting for old instance to release lock (attempt " +
                       std::to_string(n) + "/5)"),
              std::string::npos)
        << n;
  }
  EXPECT_EQ(log.find("(attempt 5/5)"), std::string::npos);
}

TEST_F(AppProcessTest, ShellThatCannotStartIsAStartupError) {
  // The desktop backend asked for, with no display to open.
  auto app = start({"--backend=gtk"});
  EXPECT_EQ(app.wait_for(60s), 1);
  auto panic_log = common::read_file(home_.data() / "DravimorVelmoran" / "logs" / "panic.log");
  ASSERT_TRUE(panic_log);
  EXPECT_TRUE(panic_log->starts_with("\n=== STARTUP ERROR at "));
  EXPECT_NE(panic_log->find("\nError: cannot open the display\n"), std::string::npos);
  EXPECT_NE(app_log().find("Failed to start the desktop shell: cannot open the display"),
            std::string::npos);
}

TEST_F(AppProcessTest, TerminationSignalQuitsThroughTheCleanUp) {
  auto app = start();
  ASSERT_FALSE(url_of(app).empty());
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_for(60s), 0);
  auto log = app_log();
  EXPECT_NE(log.find("RunEvent::Exit — cleaning up child processes"), std::string::npos);
  EXPECT_NE(log.find("cleanup_on_exit: done"), std::string::npos);
}

// Quitting ends what this instance started; a program of the user on a default port that
// this instance does not use (18791 when it is free here) is not touched.
TEST_F(AppProcessTest, QuitLeavesOtherProgramsOnDefaultPortsAlone) {
  std::uint16_t port = 18791;
  if (!port_free(port) || port == gateway_port_ + 2) {
    Listener any;
    port = any.port();
  }
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.listening(port)) << "node could not listen on " << port;
  auto app = start();
  ASSERT_FALSE(url_of(app).empty());
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_for(60s), 0);
  EXPECT_TRUE(log_contains("cleanup_on_exit: done"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(foreign.alive()) << "the app killed a program listening on " << port;
}

// An install from before: a data folder anyone may enter, files others may read, and a vault
// whose key and file have second names elsewhere. At the next start the folder is the owner's
// alone, the links reach nothing, and the vault reads the same under a new key.
TEST_F(AppProcessTest, StartMakesTheDataFolderOwnerOnlyAndItsVaultSingleLinked) {
  const fs::path data = platform::app_data_dir();
  ASSERT_EQ(data.parent_path(), home_.data());
  ASSERT_TRUE(base::save_vault_entry("OPENAI_API_KEY", "sk-kept-across-the-rotation", "OpenAI"));
  ASSERT_TRUE(common::write_file_atomic(data / "memory.db", "", fs::perms(0644)));
  ASSERT_TRUE(common::write_file_atomic(data / "config.json", "{}", fs::perms(0644)));
  fs::create_directories(data / "engine");
  ASSERT_TRUE(common::write_file_atomic(data / "engine" / "run", "#!/bin/sh\n", fs::perms(0755)));
  fs::permissions(data, fs::perms(0755));
  const fs::path outside = home_.root() / "agent-links";
  fs::create_directories(outside);
  const std::string old_key = common::read_file(base::vault_key_path()).value_or("");
  ASSERT_EQ(old_key.size(), 32u);
  for (const auto& file : {base::vault_key_path(), base::vault_path()}) {
    ASSERT_EQ(::link(file.c_str(), (outside / file.filename()).c_str()), 0) << file;
  }

  auto app = start();
  ASSERT_FALSE(url_of(app).empty());
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  EXPECT_EQ(mode(data), 0700u);
  for (const char* name : {"memory.db", "config.json", "vault.json", "vault.key"}) {
    EXPECT_EQ(mode(data / name), 0600u) << name;
  }
  EXPECT_EQ(mode(data / "engine" / "run"), 0755u) << "subfolders keep their modes";
  for (const auto& file : {base::vault_key_path(), base::vault_path()}) {
    const fs::path link = outside / file.filename();
    EXPECT_EQ(fs::file_size(link), 0u) << link;
    EXPECT_EQ(fs::hard_link_count(file), 1u) << file;
    EXPECT_FALSE(fs::equivalent(file, link)) << file;
  }
  EXPECT_NE(common::read_file(base::vault_key_path()).value_or(""), old_key);
  EXPECT_EQ(base::get_vault_value("OPENAI_API_KEY"), "sk-kept-across-the-rotation");
  EXPECT_TRUE(log_contains("the vault key was replaced"));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_for(60s), 0);
}

TEST_F(AppProcessTest, NoDataFolderStopsWithAClearError) {
  // No HOME, a user the user database does not know, and a temp fallback that is not ours.
  auto scratch = home_.root() / "cwd";
  auto tmp = home_.root() / "tmp";
  fs::create_directories(scratch);
  fs::create_directories(tmp);
  ASSERT_TRUE(common::write_file_atomic(tmp / ("quenmarle-" + std::to_string(::getuid())), "x"));
  platform::SpawnOptions o;
  o.capture_stdout = true;
  o.null_stdin = true;
  o.env = {{"HOME", ""},
           {"XDG_DATA_HOME", ""},
           {"TMPDIR", tmp.string()},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""},
           {"QUENMARLE_BACKEND", "browser"},
           {"LD_PRELOAD", QM_NO_PASSWD_LIB}};
  auto app = platform::ChildProcess::spawn(
      {"sh", "-c", "cd \"$0\" && exec \"$1\" 2>&1", scratch.string(), QM_APP_BINARY}, o);
  ASSERT_TRUE(app) << app.error().message;
  std::string output;
  while (auto line = app->read_stdout_line(60s)) output += *line + "\n";
  EXPECT_EQ(app->wait_for(60s), 1);
  EXPECT_NE(output.find("Quenmarle failed to start.\n\nError: no folder for the application's "
                        "data can be found: no home folder is known for user " +
                        std::to_string(::getuid()) + " and " + (tmp / "quenmarle-").string()),
            std::string::npos)
      << output;
  EXPECT_TRUE(fs::is_empty(scratch)) << "nothing may be made in the current folder";
}

}  // namespace
