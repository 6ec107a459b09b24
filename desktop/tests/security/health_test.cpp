// The health checklist and its repairs, with the real service and real files in a sandbox.
#include <fstream>

#include "base/agent_platform/agent_paths.h"
#include "base/plugin/plugin_files.h"
#include "commands/security/health.h"
#include "security/service_fixture.h"

namespace {

namespace sec = commands::security;
using common::Json;

// Parent folders are created first, and the file is truncated so earlier content is replaced.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Each test starts with an empty agent home; the plugin folder lies outside it and is not cleared
// in SetUp.
class HealthTest : public testing_support::RealServiceSuite {
 protected:
  void SetUp() override {
    RealServiceSuite::SetUp();
    std::error_code ec;
    std::filesystem::remove_all(base::agent_home_dir(), ec);
  }

  // Writes through write_text, not atomically, pretty-printed with an indent of two.
  static void write_config(const Json& doc) { write_text(base::agent_config_path(), doc.dump(2)); }
  // Stages only dist/index.js; no manifest is written.
  static void stage_hook_file() {
    write_text(base::plugin_extension_dir() / "dist" / "index.js", "export {};\n");
  }
  // Builds a config holding only the product's plugin entry. failClosed is always present, while
  // the endpoint can be left out to exercise the no-endpoint path.
  static Json entry(bool enabled, std::optional<std::string> endpoint, bool fail_closed) {
    Json config{{"failClosed", fail_closed}};
    if (endpoint) config["endpoint"] = *endpoint;
    return Json{
        {"plugins",
         {{"entries", {{"dravimor-velmoran", {{"enabled", enabled}, {"config", config}}}}}}}};
  }
  // Reduces an item to [ok, status, detail] plus sub_state when the item has one, so gateway_token
  // and gateway_mode items compare as three-element arrays.
  static Json brief(const Json& item) {
    Json out{item["ok"], item["status"], item["detail"]};
    if (item.contains("sub_state")) out.push_back(item["sub_state"]);
    return out;
  }
};

TEST_F(HealthTest, ItemsFollowTheFilesAndTheService) {
  // The running suite service's URL, used as the endpoint of enabled entries.
  const std::string url = connection().url;
  struct Case {
    std::string name;
    std::optional<std::string> config;  // raw text; nothing: no file
    bool hook_file;
    std::string key;
    Json expected;  // [ok, status, detail, sub_state?]
  };
  // Merges b into a with merge_patch and returns the text; the cases use it to add an env block
  // next to the plugin entry.
  auto with = [](Json a, const Json& b) {
    a.merge_patch(b);
    return a.dump();
  };
  // One staged setup can be checked under several keys. An empty token is invalid, but an empty
  // mode counts as SET ("Mode: "), and a numeric mode counts as missing. An env key outside the
  // recognized set is not counted as a provider credential. vault_access is accessible even with
  // no config file.
  const std::vector<Case> cases = {
      {"no config",
       std::nullopt,
       false,
       "velmoran_plugin",
       {false, "DISABLED", "Config file not found", "disabled"}},
      {"no config",
       std::nullopt,
       false,
       "plugin_hook",
       {false, "NOT REGISTERED", "Plugin not enabled in config \u2014 hook cannot register",
        "disabled"}},
      {"no config",
       std::nullopt,
       false,
       "gateway_token",
       {false, "INVALID", "Gateway auth token missing"}},
      {"no config",
       std::nullopt,
       false,
       "gateway_mode",
       {false, "MISSING", "Gateway mode not set"}},
      {"corrupt",
       "{\"plugins\": ",
       false,
       "velmoran_plugin",
       {false, "DISABLED", "Config file is corrupted", "disabled"}},
      {"guarded",
       entry(true, url, true).dump(),
       true,
       "velmoran_plugin",
       {true, "ACTIVE", "Plugin enabled with fail-closed protection", "active"}},
      {"guarded",
       entry(true, url, true).dump(),
       true,
       "plugin_hook",
       // No gateway runs in this suite: nothing is being intercepted.
       {true, "GATEWAY STOPPED",
        "The agent's gateway is not running, so there are no tool calls to intercept; the hook "
        "will load when it starts",
        "gateway_stopped"}},
      {"fail-open",
       entry(true, url, false).dump(),
       true,
       "velmoran_plugin",
       {true, "ACTIVE", "Plugin enabled but failClosed is false", "active"}},
      {"no hook file",
       entry(true, url, true).dump(),
       false,
       "plugin_hook",
       {false, "MISSING FILES", "Plugin source files missing \u2014 hook cannot load",
        "not_registered"}},
      {"no endpoint",
       entry(true, std::nullopt, true).dump(),
       true,
       "plugin_hook",
       {false, "NOT REGISTERED", "Plugin not enabled in config \u2014 hook cannot register",
        "not_registered"}},
      {"disabled",
       entry(false, url, true).dump(),
       true,
       "velmoran_plugin",
       {false, "DISABLED", "Plugin is disabled in config", "disabled"}},
      {"token",
       R"({"gateway": {"auth": {"token": "t"}}})",
       false,
       "gateway_token",
       {true, "VALID", "Token configured"}},
      {"empty token",
       R"({"gateway": {"auth": {"token": ""}}})",
       false,
       "gateway_token",
       {false, "INVALID", "Gateway auth token missing"}},
      {"empty mode",
       R"({"gateway": {"mode": ""}})",
       false,
       "gateway_mode",
       {true, "SET", "Mode: "}},
      {"number mode",
       R"({"gateway": {"mode": 5}})",
       false,
       "gateway_mode",
       {false, "MISSING", "Gateway mode not set"}},
      {"key",
       with(entry(true, url, true), {{"env", {{"ANTHROPIC_API_KEY", "k"}}}}),
       false,
       "provider_config",
       {true, "DETECTED", "AI provider credential detected (API key)"}},
      {"google only",
       with(entry(true, url, true), {{"env", {{"GOOGLE_API_KEY", "k"}}}}),
       false,
       "provider_config",
       {false, "MISSING", "No AI provider API key or OAuth token configured"}},
      {"service config",
       std::nullopt,
       false,
       "vault_access",
       {true, "ACCESSIBLE", "Velmoran config accessible"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.key);
    std::error_code ec;
    // Both folders are cleared every case because the plugin folder is not inside the agent home.
    std::filesystem::remove_all(base::agent_home_dir(), ec);
    // The staged plugin lives outside the agent's home.
    std::filesystem::remove_all(base::plugin_extension_dir(), ec);
    if (c.config) write_text(base::agent_config_path(), *c.config);
    if (c.hook_file) stage_hook_file();
    // The checklist takes no arguments and reads the files afresh; service_running stays true here
    // because the suite's service is up throughout.
    auto health = sec::system_health_check();
    EXPECT_EQ(brief(health[c.key]), c.expected);
    EXPECT_EQ(health["service_running"], true);
  }
}

TEST_F(HealthTest, ProviderCredentialsFromProfiles) {
  // The auth profiles file lives under the agent state folder, not beside config.json.
  auto profiles = base::agent_state_dir() / "agents" / "main" / "agent" / "auth-profiles.json";
  struct Case {
    Json env;
    Json profiles;
    std::string detail;
  };
  // A profile of type api_key counts as an API key, and an oauth profile counts as OAuth; together
  // they give "API key + OAuth". An empty env value and an empty access token count as nothing.
  const std::vector<Case> cases = {
      {{{"ANTHROPIC_API_KEY", "k"}},
       {{"profiles", {{"x:default", {{"type", "oauth"}, {"access", "a"}}}}}},
       "AI provider credential detected (API key + OAuth)"},
      {Json::object(),
       {{"profiles", {{"x:default", {{"type", "oauth"}, {"access", "a"}}}}}},
       "AI provider credential detected (OAuth)"},
      // A key kept as an api_key profile is an API key, not a sign-in.
      {Json::object(),
       {{"profiles", {{"x:default", {{"type", "api_key"}, {"key", "k"}}}}}},
       "AI provider credential detected (API key)"},
      {Json::object(),
       {{"profiles",
         {{"a:default", {{"type", "api_key"}, {"key", "k"}}},
          {"b:default", {{"type", "oauth"}, {"access", "a"}}}}}},
       "AI provider credential detected (API key + OAuth)"},
      {{{"OPENAI_API_KEY", ""}},
       {{"profiles", {{"x:default", {{"type", "oauth"}, {"access", ""}}}}}},
       "No AI provider API key or OAuth token configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // Both files are overwritten every round rather than removed, so no case inherits stale
    // content.
    write_config({{"env", c.env}});
    write_text(profiles, c.profiles.dump());
    EXPECT_EQ(sec::system_health_check()["provider_config"]["detail"], c.detail);
  }
}

TEST_F(HealthTest, ServiceDownAndKeysInByteOrder) {
  write_config(entry(true, connection().url, true));
  stage_hook_file();
  // With a valid entry and hook file but the service stopped, both plugin items go FAIL-CLOSED
  // with sub_state fail_closed.
  ASSERT_TRUE(base::stop_service(app_));
  auto health = sec::system_health_check();
  EXPECT_EQ(health["service_running"], false);
  EXPECT_EQ(
      brief(health["velmoran_plugin"]),
      (Json{false, "FAIL-CLOSED", "Plugin enabled but service unreachable \u2014 all tools blocked",
            "fail_closed"}));
  EXPECT_EQ(
      brief(health["plugin_hook"]),
      (Json{false, "FAIL-CLOSED",
            "Plugin hook not registered \u2014 fail-closed active, all tools blocked for safety",
            "fail_closed"}));
  // Each quoted key's position in the dumped text must ascend, which means the eight keys
  // serialize in byte order. A missing key gives npos and sorts last, so the size check catches
  // that case.
  auto text = health.dump();
  std::vector<std::size_t> at;
  for (const char* key :
       {"agent_containment", "gateway_mode", "gateway_token", "plugin_hook", "provider_config",
        "service_running", "vault_access", "velmoran_plugin"}) {
    at.push_back(text.find(std::string("\"") + key + "\":"));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(health.size(), 8u);
}

TEST_F(HealthTest, UnknownComponentsAreErrors) {
  // Matching is exact: case and surrounding spaces matter, and checklist-only keys such as
  // provider_config and service_running are refused.
  for (std::string id : {"provider_config", "service_running", "Gateway_token", " gateway_token",
                         "gateway_token "}) {
    auto repaired = sec::repair_system_component(app_, id);
    ASSERT_FALSE(repaired) << id;
    EXPECT_EQ(repaired.error().message, "Unknown component: " + id);
  }
}

TEST_F(HealthTest, RepairsReportWhatARecheckShows) {
  struct Case {
    std::string name;
    std::optional<std::string> config;
    std::string component;
    Json expected;  // {message, repaired}
  };
  // A corrupt config cannot be repaired for the token, and no config file means the mode cannot be
  // set; both still return a successful Result with repaired false. An existing mode is kept, and
  // a missing one becomes 'local'.
  const std::vector<Case> cases = {
      {"token synced",
       R"({"gateway": {}})",
       "gateway_token",
       {{"repaired", true}, {"message", "Gateway auth token regenerated and synced"}}},
      {"token: corrupt config",
       "{\"gateway\": ",
       "gateway_token",
       {{"repaired", false},
        {"message", "Gateway auth token is still missing \u2014 check config.json"}}},
      {"mode kept",
       R"({"gateway": {"mode": "remote"}})",
       "gateway_mode",
       {{"repaired", true}, {"message", "Gateway mode set to 'remote'"}}},
      {"mode supplied",
       R"({"gateway": {}})",
       "gateway_mode",
       {{"repaired", true}, {"message", "Gateway mode set to 'local'"}}},
      {"mode: no config",
       std::nullopt,
       "gateway_mode",
       {{"repaired", false},
        {"message", "Gateway mode is still not set \u2014 check config.json"}}},
      {"vault",
       std::nullopt,
       "vault_access",
       {{"repaired", true}, {"message", "Vault directory accessible"}}},
      {"plugin re-enabled",
       entry(false, "http://x", true).dump(),
       "velmoran_plugin",
       {{"repaired", true}, {"message", "Plugin re-enabled, service confirmed running"}}},
      {"plugin: no config",
       std::nullopt,
       "velmoran_plugin",
       {{"repaired", false},
        {"message", "Failed to re-enable plugin \u2014 check config file permissions"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(base::agent_home_dir(), ec);
    if (c.config) write_text(base::agent_config_path(), *c.config);
    auto repaired = sec::repair_system_component(app_, c.component);
    // The Result succeeds even when repaired is false; only errors such as unknown components fail
    // it.
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_EQ(*repaired, c.expected);
    // A fresh checklist run must show ok equal to the reported repaired flag, so a reply cannot
    // claim a repair that the check does not see.
    auto item = sec::system_health_check()[c.component];
    EXPECT_EQ(item["ok"], c.expected["repaired"]) << "the reply agrees with a fresh check";
  }
}

// With the service stopped, the velmoran_plugin repair brings it back and says so; the _restart
// variant restarts it and reports health.
TEST_F(HealthTest, ServiceRepairsRestartIt) {
  write_config(entry(true, connection().url, true));
  ASSERT_TRUE(base::stop_service(app_));
  auto plugin = sec::repair_system_component(app_, "velmoran_plugin");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(*plugin,
            (Json{{"repaired", true},
                  {"message", "Plugin re-enabled, service restarted and confirmed healthy"}}));
  EXPECT_TRUE(base::service_running());

  auto restart = sec::repair_system_component(app_, "velmoran_plugin_restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(*restart,
            (Json{{"repaired", true}, {"message", "Service restarted and confirmed healthy"}}));
  EXPECT_TRUE(base::service_running());
}

TEST_F(HealthTest, HookRepairIsNotReportedDoneWhenTheHookStillCannotLoad) {
  write_config(entry(true, connection().url, true));
  // Each id starts with the plugin folder removed; the repair restages the files and restarts the
  // service, after which the hook item checks ok.
  for (const char* id : {"plugin_hook", "plugin_hook_restart"}) {
    SCOPED_TRACE(id);
    std::error_code ec;
    std::filesystem::remove_all(base::plugin_extension_dir(), ec);
    auto repaired = sec::repair_system_component(app_, id);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(
        *repaired,
        (Json{{"repaired", true},
              {"message",
               "Plugin re-deployed, service restarted \u2014 hook should now be registered"}}));
    EXPECT_EQ(sec::system_health_check()["plugin_hook"]["ok"], true);
  }
  // A file where the extensions folder must go: staging cannot succeed.
  std::error_code ec;
  // The extensions folder is replaced by a regular file, so the plugin folder beneath it cannot be
  // created.
  auto extensions = base::plugin_extension_dir().parent_path();
  std::filesystem::remove_all(extensions, ec);
  write_text(extensions, "not a folder");
  auto repaired = sec::repair_system_component(app_, "plugin_hook");
  ASSERT_TRUE(repaired);
  // The reply reports repaired false and appends the checklist's current detail after the colon,
  // while the service still ends up running.
  EXPECT_EQ((*repaired)["repaired"], false);
  EXPECT_EQ((*repaired)["message"],
            "Plugin re-deployed and service restarted, but the hook still cannot register: "
            "Plugin source files missing \u2014 hook cannot load");
  EXPECT_TRUE(base::service_running());
}

}  // namespace
