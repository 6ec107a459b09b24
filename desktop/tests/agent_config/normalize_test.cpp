#include "base/agent_platform/normalize.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gmock/gmock.h>

#include "base/agent_platform/advanced_mode.h"
#include "common/fs.h"
#include "sandbox.h"

namespace base::testing {
namespace {

using ::testing::HasSubstr;

class Normalize : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    write_service_config("plugin-tok", 7600);
  }
  // Runs the normaliser twice: the second run must not touch the file.
  Json run_twice() {
    normalize_dravimor_config();
    auto first = slurp(agent_config_path());
    auto mtime = fs::last_write_time(agent_config_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    normalize_dravimor_config();
    EXPECT_EQ(slurp(agent_config_path()), first);
    EXPECT_EQ(fs::last_write_time(agent_config_path()), mtime);
    return Json::parse(first);
  }
};

Json origins() {
  Json list = Json::array();
  for (auto o : kWebViewOrigins) list.push_back(o);
  return list;
}

TEST_F(Normalize, EmptyConfigGainsEverythingButGateway) {
  write_config(Json::object());
  EXPECT_EQ(run_twice(), Json::parse(R"({
    "browser": {"defaultProfile": "dravimor"},
    "commands": {"ownerAllowFrom": ["*"]},
    "plugins": {
      "allow": ["dravimor-velmoran", "device-pair", "browser"],
      "entries": {
        "browser": {"config": {}, "enabled": true},
        "dravimor-velmoran": {"config": {"endpoint": "http://127.0.0.1:7600", "failClosed": true},
                              "enabled": true}}},
    "session": {"dmScope": "per-channel-peer"},
    "tools": {"alsoAllow": ["tts", "canvas", "browser"], "profile": "coding"}})"));
  EXPECT_EQ(mode_of(agent_config_path()), 0600u);
}

TEST_F(Normalize, Cases) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::pair<std::vector<std::string>, Json>> expect;
  };
  const Case cases[] = {
      {"old top-level token moves under auth and remote follows",
       R"({"gateway": {"token": "old-tok"}})",
       {{{"gateway", "auth", "token"}, "old-tok"},
        {{"gateway", "remote", "token"}, "old-tok"},
        {{"gateway", "auth", "mode"}, "token"},
        {{"gateway", "mode"}, "local"},
        {{"gateway", "controlUi", "allowInsecureAuth"}, true},
        {{"gateway", "controlUi", "dangerouslyDisableDeviceAuth"}, true},
        {{"gateway", "controlUi", "allowedOrigins"}, origins()}}},
      {"gateway gets the plugin token, never the admin token; own values stay",
       R"({"gateway": {"mode": "remote", "auth": {}, "controlUi": {"token": "x",
           "allowedOrigins": ["https://mine"]}}})",
       {{{"gateway", "auth", "token"}, "plugin-tok"},
        {{"gateway", "mode"}, "remote"},
        {{"gateway", "controlUi", "token"}, nullptr},
        {{"gateway", "controlUi", "allowedOrigins", "0"}, "https://mine"}}},
      {"an existing auth token stays and remote follows it",
       R"({"gateway": {"auth": {"token": "user-tok", "mode": "password"},
           "remote": {"token": "stale"}}})",
       {{{"gateway", "auth", "token"}, "user-tok"},
        {{"gateway", "remote", "token"}, "user-tok"},
        {{"gateway", "auth", "mode"}, "token"}}},
      {"configured channels join the allowlist, unconfigured ones do not",
       R"({"plugins": {"entries": {"telegram": {"enabled": false}}, "allow": ["mine"]},
           "channels": {"whatsapp": {"dmPolicy": "x"}}})",
       {{{"plugins", "allow"},
         Json::array({"mine", "dravimor-velmoran", "telegram", "device-pair", "browser"})}}},
      {"channel enabled under channels counts",
       R"({"channels": {"whatsapp": {"enabled": true}, "telegram": {"enabled": "yes"}}})",
       {{{"plugins", "allow"},
         Json::array({"dravimor-velmoran", "whatsapp", "device-pair", "browser"})},
        {{"channels", "whatsapp", "enabled"}, true}}},
      {"plugin config keeps endpoint and failClosed, loses the rest; disabled is re-enabled",
       R"({"plugins": {"entries": {"dravimor-velmoran": {"enabled": false,
           "config": {"endpoint": "http://old", "failClosed": false, "token": "t"}}}}})",
       {{{"plugins", "entries", "dravimor-velmoran"},
         Json::parse(R"({"enabled": true, "config": {"endpoint": "http://old",
                         "failClosed": false}})")}}},
      {"tool lists: strings kept and completed, stale allow removed",
       R"({"tools": {"profile": "minimal", "alsoAllow": ["canvas", 5], "allow": ["x"]}})",
       {{{"tools"}, Json::parse(R"({"profile": "coding",
                                    "alsoAllow": ["canvas", "tts", "browser"]})")}}},
      {"owners the user allowed stay beside the wildcard",
       R"({"commands": {"ownerAllowFrom": ["user:1"]}})",
       {{{"commands", "ownerAllowFrom"}, Json::array({"user:1", "*"})}}},
      {"owners holding the wildcard stay as they are",
       R"({"commands": {"ownerAllowFrom": ["user:1", "*"]}})",
       {{{"commands", "ownerAllowFrom"}, Json::array({"user:1", "*"})}}},
      {"speech: edge removed, auto becomes tagged",
       R"({"messages": {"tts": {"auto": "off", "edge": {"voice": "x"}}}})",
       {{{"messages", "tts"}, Json::parse(R"({"auto": "tagged"})")}}},
      {"speech without auto gets tagged",
       R"({"messages": {"tts": {}}})",
       {{{"messages", "tts"}, Json::parse(R"({"auto": "tagged"})")}}},
      {"no speech section, none is made", R"({"messages": {}})", {{{"messages"}, Json::object()}}},
      {"the browser entry is enabled and keeps the user's settings",
       R"({"plugins": {"entries": {"browser": {"enabled": false, "config": {"cdpUrl": "u"}}}}})",
       {{{"plugins", "entries", "browser"},
         Json::parse(R"({"enabled": true, "config": {"cdpUrl": "u"}})")}}},
      {"values of the wrong kind are left alone, never a crash",
       R"({"gateway": "text", "plugins": {"entries": "text", "allow": 5}, "tools": [1],
           "session": "s", "commands": 1, "messages": {"tts": "t"}, "browser": 2})",
       {{{"gateway"}, "text"},
        {{"plugins", "entries"}, "text"},
        {{"plugins", "allow"}, 5},
        {{"tools"}, Json::array({1})},
        {{"messages", "tts"}, "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(Json::parse(c.input));
    Json out = run_twice();
    for (const auto& [path, want] : c.expect) {
      Json::json_pointer ptr;
      for (const auto& k : path) ptr /= k;
      if (want.is_null()) {
        EXPECT_FALSE(out.contains(ptr)) << ptr;
      } else {
        ASSERT_TRUE(out.contains(ptr)) << ptr;
        EXPECT_EQ(out[ptr], want) << ptr;
      }
    }
  }
}

TEST_F(Normalize, WithoutServiceTokenTheGatewayAuthIsLeftAlone) {
  write_service_config("");
  write_config(Json::parse(R"({"gateway": {"auth": {"mode": "password"}}})"));
  Json out = run_twice();
  EXPECT_EQ(out["gateway"], Json::parse(R"({"auth": {"mode": "password"}, "mode": "local"})"));
}

TEST_F(Normalize, AdvancedModeKeepsThePluginAsTheUserSwitchedIt) {
  spit(advanced_mode_marker(), "1");
  write_config(Json::parse(
      R"({"plugins": {"entries": {"dravimor-velmoran": {"enabled": false, "config": {}}}}})"));
  EXPECT_EQ(run_twice()["plugins"]["entries"]["dravimor-velmoran"]["enabled"], false);
  write_config(Json::object());
  EXPECT_EQ(run_twice()["plugins"]["entries"]["dravimor-velmoran"]["enabled"], false);
  fs::remove(advanced_mode_marker());
  EXPECT_EQ(run_twice()["plugins"]["entries"]["dravimor-velmoran"]["enabled"], true);
}

TEST_F(Normalize, UnreadableConfigIsNeverReplaced) {
  for (const char* text : {"{\"gateway\": ", "[1, 2]", "\"text\""}) {
    spit(agent_config_path(), text);
    normalize_dravimor_config();
    EXPECT_EQ(slurp(agent_config_path()), text);
  }
  bool kept = false;
  for (const auto& e : fs::directory_iterator(agent_home_dir())) {
    kept |= e.path().filename().string().starts_with("config.json.corrupt-") &&
            slurp(e.path()) == "{\"gateway\": ";
  }
  EXPECT_TRUE(kept);
  // No configuration at all: nothing is made.
  fs::remove(agent_config_path());
  normalize_dravimor_config();
  EXPECT_FALSE(fs::exists(agent_config_path()));
}

TEST_F(Normalize, SyncSetsTheEndpointAndStripsUnknownKeysOnly) {
  write_config(Json::parse(R"({"plugins": {"entries": {"dravimor-velmoran": {"enabled": false,
      "config": {"endpoint": "http://old", "failClosed": false, "token": "t", "a": 1}}}}})"));
  sync_gateway_auth_token();
  EXPECT_EQ(config()["plugins"]["entries"]["dravimor-velmoran"],
            Json::parse(R"({"enabled": false, "config": {"endpoint": "http://127.0.0.1:7600",
                            "failClosed": false}})"));
  auto mtime = fs::last_write_time(agent_config_path());
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  sync_gateway_auth_token();
  EXPECT_EQ(fs::last_write_time(agent_config_path()), mtime);
  // No token yet: nothing changes.
  write_service_config("");
  write_config(
      Json::parse(R"({"plugins": {"entries": {"dravimor-velmoran": {"config": {"x": 1}}}}})"));
  sync_gateway_auth_token();
  EXPECT_TRUE(config()["plugins"]["entries"]["dravimor-velmoran"]["config"].contains("x"));
}

TEST_F(Normalize, MetaVersionStamp) {
  stamp_config_meta_version();
  EXPECT_EQ(config(), Json::parse(R"({"meta": {"lastTouchedVersion": "unknown"}})"));
  install_standin_cli();
  ScopedEnv version("DRAVIMOR_STUB_VERSION", "2026.3.28");
  write_config(Json::parse(R"({"a": 1})"));
  stamp_config_meta_version();
  EXPECT_EQ(config(), Json::parse(R"({"a": 1, "meta": {"lastTouchedVersion": "2026.3.28"}})"));
  spit(agent_config_path(), "{bad");
  stamp_config_meta_version();
  EXPECT_EQ(slurp(agent_config_path()), "{bad");
}

// Killed after the normalised document is complete but before it replaces the old one.
TEST_F(Normalize, KilledBetweenWriteAndRenameKeepsTheOldConfig) {
  write_config(Json::parse(R"({"mine": true})"));
  const std::string before = slurp(agent_config_path());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    common::set_before_replace_hook([](const fs::path&) { ::raise(SIGKILL); });
    normalize_dravimor_config();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(agent_config_path()), before);
  normalize_dravimor_config();
  EXPECT_EQ(config()["mine"], true);
  EXPECT_EQ(config()["tools"]["profile"], "coding");
}

}  // namespace
}  // namespace base::testing
