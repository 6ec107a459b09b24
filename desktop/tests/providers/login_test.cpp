// Provider logins and the disconnect against real files, the stand-in agent CLI and stand-ins
// for the gateway supervision.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent_config/sandbox.h"
#include "base/agent_platform/vault.h"
#include "commands/providers/auth_profiles.h"
#include "commands/providers/browser_login.h"
#include "commands/providers/cli_login.h"
#include "commands/providers/disconnect.h"
#include "commands/providers/openai_key.h"
#include "common/fs.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace pv = commands::providers;
using base::agent_config_path;
using base::testing::Sandbox;
using base::testing::slurp;
using base::testing::spit;
using common::Json;
using testing_support::LogCapture;

constexpr const char* kTarget = "dravimor_velmoran_app_lib::commands";

// What the logins did to the gateway supervision and the page.
struct Recorder {
  bool healthy = true;
  std::optional<std::string> start_error;
  std::optional<std::string> restart_error;
  int starts = 0;
  int restarts = 0;
  int unblocks = 0;
  std::function<void()> on_restart;
  std::vector<std::pair<std::string, Json>> events;

  pv::GatewayPorts ports(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    pv::GatewayPorts p;
    p.healthy = [this] { return healthy; };
    p.start = [this]() -> common::Status {
      ++starts;
      if (start_error) return common::Error{*start_error};
      return {};
    };
    p.restart = [this]() -> common::Status {
      ++restarts;
      if (on_restart) on_restart();
      if (restart_error) return common::Error{*restart_error};
      return {};
    };
    p.unblock = [this] { ++unblocks; };
    p.emit = [this](std::string_view e, const Json& payload) { events.emplace_back(e, payload); };
    p.pause = [](std::chrono::milliseconds) {};
    p.login_limit = limit;
    return p;
  }
};

class Logins : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    write_config(Json{{"gateway", {{"auth", {{"token", "gateway-own-token"}}}}}});
  }
  Recorder gateway_;
};

TEST_F(Logins, CliLoginSignsInThroughTheAgentCli) {
  install_standin_cli();
  LogCapture log(kTarget);
  auto result = pv::cli_oauth_login("openai", gateway_.ports());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["provider"], "openai");
  EXPECT_EQ((*result)["success"], true);
  // The sign-in page's address is cut to its host wherever the login's output goes.
  EXPECT_EQ(
      (*result)["output"],
      "Open this URL in your browser to sign in:\n  https://auth.openai-codex.example/\u2026\n"
      "Logged in to openai-codex. Credentials saved to auth profile openai-codex:default.");
  EXPECT_FALSE(pv::provider_credential_fingerprint("openai-codex").empty());
  ASSERT_EQ(gateway_.events.size(), 3u);
  EXPECT_EQ(gateway_.events[0].first, "oauth-status");
  EXPECT_EQ(gateway_.events[0].second["status"], "Running OAuth for openai via CLI...");
  // The CLI cannot open a browser in its sandbox: the app opens the page it printed, once.
  EXPECT_EQ(gateway_.events[1].first, "oauth-open-url");
  EXPECT_EQ(gateway_.events[1].second["provider"], "openai");
  const std::string url = gateway_.events[1].second["url"];
  EXPECT_TRUE(url.starts_with("https://auth.openai-codex.example/oauth/authorize?")) << url;
  const std::string state = url.substr(url.find("state=") + 6);
  ASSERT_EQ(state.size(), 32u) << url;
  EXPECT_EQ(log.text().find(state), std::string::npos) << "the state never reaches the log";
  EXPECT_NE(log.text().find("opening the sign-in page at https://auth.openai-codex.example in"),
            std::string::npos);
  EXPECT_EQ(gateway_.events[2].second, (Json{{"provider", "openai"}, {"success", true}}));
  EXPECT_EQ(gateway_.unblocks, 1);
  EXPECT_EQ(gateway_.starts, 0) << "the gateway was healthy";
}

TEST_F(Logins, CliLoginFailuresChangeNoFlag) {
  install_standin_cli();
  {
    ScopedEnv fail("DRAVIMOR_STUB_LOGIN_FAIL", "1");
    auto result = pv::cli_oauth_login("anthropic", gateway_.ports());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "CLI auth login failed: Login to anthropic failed: cancelled by user");
  }
  // Anything but a known provider id never reaches the CLI.
  for (const char* provider : {"", "Anthropic", "--help", "openai-codex --x"}) {
    auto refused = pv::cli_oauth_login(provider, gateway_.ports());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string("Unknown provider: ") + provider);
  }
  gateway_.healthy = false;
  gateway_.start_error = "Gateway blocked by watchdog";
  EXPECT_EQ(pv::cli_oauth_login("google", gateway_.ports()).error().message,
            "Gateway blocked by watchdog");
  EXPECT_EQ(gateway_.unblocks, 0);
  // The failed run's status and the sign-in page it printed before it was cancelled; never a
  // completion.
  ASSERT_EQ(gateway_.events.size(), 2u);
  EXPECT_EQ(gateway_.events[0].first, "oauth-status");
  EXPECT_EQ(gateway_.events[1].first, "oauth-open-url");
  fs::remove_all(base::agent_home_dir() / "cli");
  gateway_.healthy = true;
  EXPECT_EQ(pv::cli_oauth_login("google", gateway_.ports()).error().message,
            "Dravimor CLI not found");
}

TEST_F(Logins, CliLoginTimeOutStopsTheChild) {
  // A sleep no other process runs: the child's pid inside the CLI's sandbox means nothing here.
  install_fake_cli("exec sleep 60.5772");
  // A vault entry that merely names the provider is no sign-in.
  ASSERT_TRUE(base::update_vault([&](std::vector<base::VaultEntry>& v) {
    v = {{"SOME_KEY", "a-long-enough-value", "anthropic key"}};
    return common::Status{};
  }));
  LogCapture log(kTarget);
  auto result = pv::cli_oauth_login("anthropic", gateway_.ports(std::chrono::milliseconds(800)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "OAuth timed out after 5 minutes. If the browser shows authenticated, try again \u2014 "
            "the token exchange may have been slow.");
  // The sandbox's PID namespace ends with its first process; the kernel may take a moment.
  bool running = true;
  for (int i = 0; i < 50 && running; ++i) {
    running = base::testing::process_running({"sleep", "60.5772"});
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(running) << "the login child is gone";
  EXPECT_EQ(gateway_.unblocks, 0);
}

TEST_F(Logins, CliLoginTimeOutCountsOnlyACredentialThatArrived) {
  install_standin_cli();
  // Already signed in before: the same credential after the time-out proves nothing.
  {
    ScopedEnv hang("DRAVIMOR_STUB_LOGIN_HANG", "after");
    ASSERT_TRUE(pv::cli_oauth_login("anthropic", gateway_.ports(std::chrono::seconds(3))));
  }
  {
    ScopedEnv hang("DRAVIMOR_STUB_LOGIN_HANG", "before");
    auto stale = pv::cli_oauth_login("anthropic", gateway_.ports(std::chrono::seconds(2)));
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().message.find("OAuth timed out after 5 minutes."), std::string::npos);
  }
  {
    ScopedEnv hang("DRAVIMOR_STUB_LOGIN_HANG", "after");
    auto fresh = pv::cli_oauth_login("google", gateway_.ports(std::chrono::seconds(3)));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ((*fresh)["output"], "CLI timed out but credentials were saved successfully");
  }
}

// Only a page that is safe to hand to the browser is opened: https, or http to this computer.
TEST_F(Logins, CliLoginOpensOnlyASafeSignInPage) {
  install_standin_cli();
  struct Case {
    std::string printed;
    bool opened;
  } cases[] = {
      {"http://127.0.0.1:1455/oauth/authorize?state=abc", true},
      {"http://localhost:1455/cb", true},
      {"https://auth.example/a?b=c", true},
      {"http://auth.example/oauth/authorize?state=abc", false},
      {"http://localhost.evil.example/cb", false},
      {"javascript:alert(document.cookie)", false},
      {"file:///etc/passwd", false},
      {"https://auth.example@evil.example/", false},
      {"https://auth.example/a\x1b]8;;x\x07"
       "b",
       false},
      {"https://auth.example/" + std::string(5000, 'a'), false},
      {"https://auth.\xd0\xb5xample/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed.substr(0, 60));
    ScopedEnv printed("DRAVIMOR_STUB_LOGIN_URL", c.printed);
    gateway_.events.clear();
    ASSERT_TRUE(pv::cli_oauth_login("google", gateway_.ports()));
    std::vector<std::string> opened;
    for (const auto& [name, payload] : gateway_.events) {
      if (name == "oauth-open-url") opened.push_back(payload["url"]);
    }
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.printed} : std::vector<std::string>{});
  }
}

// A login that prints without end after its page: the page opens once, the command answers
// at its limit, and neither the log nor the error carries the flood.
TEST_F(Logins, CliLoginThatPrintsWithoutEndCostsABoundedAmount) {
  install_standin_cli();
  ScopedEnv flood("DRAVIMOR_STUB_FLOOD", "1");
  LogCapture log(kTarget);
  auto result = pv::cli_oauth_login("anthropic", gateway_.ports(std::chrono::seconds(3)));
  ASSERT_FALSE(result);
  EXPECT_LT(result.error().message.size(), 1000u) << result.error().message.substr(0, 200);
  int opened = 0;
  for (const auto& [name, payload] : gateway_.events) opened += name == "oauth-open-url" ? 1 : 0;
  EXPECT_EQ(opened, 1);
  EXPECT_LT(log.text().size(), 200u * 1024);
}

// The page opens while the CLI waits for the browser, not after it gave up.
TEST_F(Logins, CliLoginOpensThePageWhileTheCliWaits) {
  install_standin_cli();
  ScopedEnv hang("DRAVIMOR_STUB_LOGIN_HANG", "before");
  auto ports = gateway_.ports(std::chrono::seconds(3));
  std::optional<bool> cli_running;
  ports.emit = [&](std::string_view event, const Json&) {
    if (event != "oauth-open-url") return;
    // The stand-in's command line ends with the login's arguments.
    const std::string tail = std::string("models\0auth\0login\0--provider\0anthropic\0", 39);
    bool found = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string cmdline = slurp(e.path() / "cmdline");
      found = found || cmdline.ends_with(tail);
    }
    cli_running = found;
  };
  EXPECT_FALSE(pv::cli_oauth_login("anthropic", ports));
  ASSERT_TRUE(cli_running.has_value()) << "the page was opened";
  EXPECT_TRUE(*cli_running);
}

// A CLI that exits 0 has signed in only when the provider's credential really arrived; a key
// the app itself spreads from the vault meanwhile is no sign-in.
TEST_F(Logins, CliLoginExitingCleanlyCountsOnlyWithANewCredential) {
  install_fake_cli("echo 'Logged in to openai-codex.'; exit 0");
  struct Case {
    const char* name;
    bool key_in_vault;
  };
  for (const Case& c : {Case{"nothing stored", false}, Case{"only the vault's key", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::update_vault([&](std::vector<base::VaultEntry>& v) {
      v.clear();
      if (c.key_in_vault) v.push_back({"OPENAI_API_KEY", "sk-openai-from-vault", std::nullopt});
      return common::Status{};
    }));
    gateway_.events.clear();
    auto result = pv::cli_oauth_login("openai", gateway_.ports());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "The sign-in ended without a credential for openai: nothing was saved. Try signing "
              "in again.");
    EXPECT_EQ(gateway_.unblocks, 0);
    ASSERT_EQ(gateway_.events.size(), 1u) << "no oauth-complete";
    EXPECT_EQ(gateway_.events[0].first, "oauth-status");
  }
}

// The saved OpenAI key and the OpenAI sign-in share a profile; the sign-in always keeps it.
TEST_F(Logins, ASavedKeyNeverReplacesASignIn) {
  install_standin_cli();
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* type;
  };
  const Case cases[] = {
      {"sign-in, then key", {"login", "key"}, "oauth"},
      {"key, then sign-in", {"key", "login"}, "oauth"},
      {"key alone", {"key"}, "api_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& path : pv::auth_profiles_paths()) fs::remove(path);
    ASSERT_TRUE(base::delete_vault_entry("OPENAI_API_KEY"));
    for (const auto& step : c.steps) {
      if (step == "key") {
        ASSERT_TRUE(pv::save_openai_api_key("sk-openai-test-key-123"));
      } else {
        auto login = pv::cli_oauth_login("openai", gateway_.ports());
        ASSERT_TRUE(login) << login.error().message;
      }
    }
    const Json profile =
        base::testing::read_json(pv::auth_profiles_paths()[0])["profiles"]["openai-codex:default"];
    EXPECT_EQ(profile["type"], c.type);
    EXPECT_TRUE(profile.contains(std::string(c.type) == "oauth" ? "access" : "key"));
  }
}

TEST_F(Logins, PrepareHandsThePageOnlyTheGatewaysOwnToken) {
  write_service_config("plugin-token-xyz");
  auto prepared = pv::prepare_oauth_login("google", gateway_.ports());
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(*prepared, (Json{{"port", 18789}, {"token", "gateway-own-token"}}));
  EXPECT_EQ(gateway_.restarts, 1);
  EXPECT_EQ(gateway_.unblocks, 0) << "nothing is signed in yet";

  // The token is gone by the time the gateway is back (another writer took it out).
  gateway_.on_restart = [this] {
    auto doc = config();
    doc["gateway"]["auth"]["token"] = "";
    doc["gateway"]["port"] = 18800;
    write_config(doc);
  };
  auto refused = pv::prepare_oauth_login("google", gateway_.ports());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message.rfind("No authentication token available for gateway WebSocket.", 0),
      0u);
}

TEST_F(Logins, FinalizeKeepsTheCredentialAndLeavesTheRestAlone) {
  auto doc = config();
  doc["gateway"]["providers"]["google"]["apiKey"] = "AIza-from-login";
  doc["gateway"]["controlUi"]["allowedOrigins"] = Json::array({"http://127.0.0.1:7524"});
  doc["agents"]["defaults"]["model"]["primary"] = "google/gemini-2.5-flash";
  write_config(doc);
  // An old backup from some earlier run must not roll the configuration back.
  spit(agent_config_path().parent_path() / "config.json.bak", R"({"stale":true})");
  auto done = pv::finalize_oauth_login("google", gateway_.ports());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, (Json{{"credential_saved", true}, {"ok", true}}));
  auto after = config();
  // The credential lives in the vault; the config file never holds it in clear.
  EXPECT_FALSE(after.contains("env") && after["env"].contains("GOOGLE_API_KEY"));
  EXPECT_EQ(after["agents"]["defaults"]["model"]["primary"], "google/gemini-2.5-flash");
  EXPECT_FALSE(after.contains("stale"));
  EXPECT_EQ(after["gateway"]["controlUi"]["allowedOrigins"],
            Json::array({"http://127.0.0.1:7524"}));
  auto vault = base::read_vault().entries;
  ASSERT_EQ(vault.size(), 1u);
  EXPECT_EQ(vault[0].env_var, "GOOGLE_API_KEY");
  EXPECT_EQ(vault[0].label, "google (OAuth)");
  EXPECT_EQ(gateway_.unblocks, 1);
  EXPECT_EQ(gateway_.restarts, 1);
}

// A credential the vault cannot take is a failed login, and its value is copied nowhere.
TEST_F(Logins, FinalizeFailsWhenTheVaultCannotKeepTheCredential) {
  auto doc = config();
  doc["auth"]["mistral-large"]["token"] = "tok-123-secret";
  write_config(doc);
  const std::string before = slurp(agent_config_path());
  // The vault's temp file cannot be made: its name is taken by a folder.
  fs::create_directories(fs::path(base::vault_path()).replace_extension("json.tmp") / "x");
  LogCapture log(kTarget);
  auto done = pv::finalize_oauth_login("mistral-large", gateway_.ports());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message.rfind(
                "Failed to save OAuth credential to vault: Failed to write vault.json: ", 0),
            0u)
      << done.error().message;
  EXPECT_EQ(slurp(agent_config_path()), before) << "no copy in config.json";
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("tok-123-secret"), std::string::npos) << line;
  }
  EXPECT_EQ(gateway_.unblocks, 0);

  // A provider id that would name a protected variable is not kept anywhere.
  EXPECT_EQ(pv::provider_key_name("node-options"), "NODE_OPTIONS_API_KEY");
  EXPECT_EQ(pv::provider_key_name("OpenAI"), "OPENAI_API_KEY");
}

class Disconnect : public Logins {};

TEST_F(Disconnect, RemovesTheProviderEverywhere) {
  ASSERT_TRUE(base::update_vault([&](std::vector<base::VaultEntry>& v) {
    v = {{"ANTHROPIC_API_KEY", "sk-ant", "Anthropic"}, {"GOOGLE_API_KEY", "g", std::nullopt}};
    return common::Status{};
  }));
  write_config(Json::parse(R"({
    "env": {"ANTHROPIC_API_KEY": "sk-ant", "GOOGLE_API_KEY": "g"},
    "auth": {"profiles": {"anthropic:default": {}, "anthropic:work": {}, "anthropic": {}, "anthropic-eu:default": {}}},
    "agents": {"defaults": {
      "model": {"primary": "anthropic/claude-sonnet-4-6", "fallbacks": ["anthropic/claude-opus-4-6", "google/gemini-2.5-flash", 3]},
      "models": {"anthropic/claude-sonnet-4-6": {}, "google/gemini-2.5-flash": {}, "anthropic-eu/x": {}}}}})"));
  for (const auto& path : pv::auth_profiles_paths()) {
    spit(path,
         R"({"profiles":{"anthropic:default":{"type":"api_key","key":"k"},"anthropic:work":{}}})");
  }
  ASSERT_TRUE(pv::disconnect_provider("anthropic", "ANTHROPIC_API_KEY", gateway_.ports()));
  EXPECT_EQ(base::read_vault().entries.size(), 1u);
  auto after = config();
  EXPECT_EQ(after["env"], (Json{{"GOOGLE_API_KEY", "g"}}));
  EXPECT_EQ(after["auth"]["profiles"], (Json{{"anthropic-eu:default", Json::object()}}));
  EXPECT_EQ(after["agents"]["defaults"]["model"],
            Json::parse(R"({"primary": "", "fallbacks": ["google/gemini-2.5-flash", 3]})"));
  EXPECT_EQ(after["agents"]["defaults"]["models"],
            Json::parse(R"({"google/gemini-2.5-flash": {}, "anthropic-eu/x": {}})"));
  for (const auto& path : pv::auth_profiles_paths()) {
    EXPECT_EQ(base::testing::read_json(path)["profiles"],
              (Json{{"anthropic:work", Json::object()}}));
  }
  EXPECT_EQ(gateway_.restarts, 1);
}

// The OpenAI card owns both the "openai-codex/" and the "openai/" models.
TEST_F(Disconnect, TheOpenAiCardTakesItsModelsOfBothNames) {
  struct Case {
    const char* provider;
    const char* primary;
    const char* primary_after;
  };
  const Case cases[] = {
      {"openai-codex", "openai/gpt-4o", ""},
      {"openai-codex", "openai-codex/gpt-5.4", ""},
      {"openai-codex", "openai-eu/x", "openai-eu/x"},
      {"anthropic", "openai/gpt-4o", "openai/gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.primary);
    Json doc = Json::parse(R"({"agents": {"defaults": {
      "model": {"fallbacks": ["openai/gpt-4o-mini", "openai-codex/gpt-5.4", "google/gemini-2.5-flash"]},
      "models": {"openai/gpt-4o": {}, "google/gemini-2.5-flash": {}}}}})");
    doc["agents"]["defaults"]["model"]["primary"] = c.primary;
    write_config(doc);
    ASSERT_TRUE(pv::disconnect_provider(c.provider, "OPENAI_API_KEY", gateway_.ports()));
    const Json after = config()["agents"]["defaults"];
    EXPECT_EQ(after["model"]["primary"], c.primary_after);
    if (std::string(c.provider) == "openai-codex") {
      EXPECT_EQ(after["model"]["fallbacks"], Json::array({"google/gemini-2.5-flash"}));
      EXPECT_EQ(after["models"], (Json{{"google/gemini-2.5-flash", Json::object()}}));
    }
  }
}

TEST_F(Disconnect, FailedWritesAreReported) {
  write_config(Json::parse(R"({"env": {"ANTHROPIC_API_KEY": "sk-ant"}})"));
  const auto profiles = pv::auth_profiles_paths()[0];
  spit(profiles, R"({"profiles":{"anthropic:default":{"type":"api_key","key":"k"}}})");
  // The profiles' temp file vanishes before its rename; the config's temp name is a folder.
  common::set_before_replace_hook([&](const fs::path& temp) {
    if (temp.parent_path() == profiles.parent_path()) fs::remove(temp);
  });
  struct NoHook {
    ~NoHook() { common::set_before_replace_hook({}); }
  } no_hook;
  fs::create_directories(fs::path(agent_config_path()).replace_extension("json.tmp") / "x");
  gateway_.restart_error = "restart refused";
  LogCapture log(kTarget);
  auto result = pv::disconnect_provider("anthropic", "ANTHROPIC_API_KEY", gateway_.ports());
  ASSERT_FALSE(result);
  const auto& text = result.error().message;
  EXPECT_EQ(text.rfind("Disconnected only in part: could not rewrite ", 0), 0u) << text;
  EXPECT_NE(text.find(profiles.string()), std::string::npos) << text;
  EXPECT_NE(text.find(agent_config_path().string()), std::string::npos) << text;
  EXPECT_EQ(gateway_.restarts, 1) << "the gateway is restarted all the same";
  EXPECT_FALSE(
      log.has("info: disconnect_provider: removed anthropic:default from " + profiles.string()));
  EXPECT_EQ(config()["env"]["ANTHROPIC_API_KEY"], "sk-ant") << "the old file stays whole";
}

TEST_F(Disconnect, AVaultThatCannotBeWrittenStopsEverything) {
  ASSERT_TRUE(base::update_vault([&](std::vector<base::VaultEntry>& v) {
    v = {{"ANTHROPIC_API_KEY", "sk-ant", std::nullopt}};
    return common::Status{};
  }));
  write_config(Json::parse(R"({"env": {"ANTHROPIC_API_KEY": "sk-ant"}})"));
  fs::create_directories(fs::path(base::vault_path()).replace_extension("json.tmp") / "x");
  auto result = pv::disconnect_provider("anthropic", "ANTHROPIC_API_KEY", gateway_.ports());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("Failed to write vault.json: ", 0), 0u);
  EXPECT_EQ(config()["env"]["ANTHROPIC_API_KEY"], "sk-ant");
  EXPECT_EQ(gateway_.restarts, 0);
}

}  // namespace
