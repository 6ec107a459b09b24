// The security fix on real configuration files; the gateway's device-token repair is replaced
// by a stand-in outcome (it has its own tests with the real gateway).
#include <fstream>

#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_paths.h"
#include "commands/security/security_fix.h"
#include "common/fs.h"
#include "common/time.h"
#include "security/service_fixture.h"

namespace {

namespace sec = commands::security;
using common::Json;

// Each test starts with an empty agent home and full mode switched on; a test turns the mode off
// itself when it needs to see the refusal.
class SecurityFixTest : public testing_support::RealServiceSuite {
 protected:
  void SetUp() override {
    RealServiceSuite::SetUp();
    std::error_code ec;
    // remove_all with an error code tolerates a missing home; recreating the folder gives
    // write_config somewhere to write.
    std::filesystem::remove_all(base::agent_home_dir(), ec);
    std::filesystem::create_directories(base::agent_home_dir());
    set_advanced(true);
  }

  // Full mode is signalled by the marker file: writing "1" turns it on, and removing the file
  // turns it off.
  static void set_advanced(bool on) {
    auto marker = base::advanced_mode_marker();
    std::filesystem::create_directories(marker.parent_path());
    if (on) {
      std::ofstream(marker) << "1";
    } else {
      std::filesystem::remove(marker);
    }
  }
  // Writes the document pretty-printed with an indent of two through the atomic writer; a write
  // failure fails the test.
  static void write_config(const Json& doc) {
    ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), doc.dump(2)));
  }
  // Dereferences read_file's result, so callers use it only when a config file is known to exist.
  static Json read_config() { return Json::parse(*common::read_file(base::agent_config_path())); }
  // Builds steps whose device-token step ignores the app and returns the captured outcome, so each
  // test decides the device_token item's result.
  static sec::SecurityFixSteps device(common::Result<Json> outcome) {
    return {[outcome](app::App&) { return outcome; }};
  }
  // The device outcome used for the all-good path; its pretty-printed form becomes the
  // device_token detail.
  static Json healthy() {
    return {
        {"dirs_cleared", 0}, {"gateway_healthy", true}, {"repaired", true}, {"token_valid", true}};
  }
  // Finds a report entry by id; an absent id yields null, so the test shows a mismatch against
  // null instead of failing on a lookup.
  static Json item(const Json& report, const char* id) {
    for (const auto& f : report["fixes"]) {
      if (f["id"] == id) return f;
    }
    return nullptr;
  }
};

// With the marker removed, run_security_fix returns an error, and the config keeps its wildcard
// bind, so nothing was written.
TEST_F(SecurityFixTest, OnlyInFullMode) {
  set_advanced(false);
  write_config({{"gateway", {{"bind", "0.0.0.0"}}}});
  auto fixed = sec::run_security_fix(app_, device(healthy()));
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message,
            "Security Fix is only available in Full Dravimor mode. Switch modes from the "
            "Dashboard first.");
  EXPECT_EQ(read_config()["gateway"]["bind"], "0.0.0.0");
}

// This config needs a change from every item: a wildcard bind, a controlUi token, remote access
// enabled, and a plugins block that lacks the product's own entry.
TEST_F(SecurityFixTest, AllFiveCorrections) {
  write_config({{"gateway",
                 {{"bind", "0.0.0.0"},
                  {"controlUi", {{"token", "old"}, {"allowedOrigins", Json::array()}}},
                  {"remote", {{"enabled", true}, {"token", "gw"}}}}},
                {"plugins", {{"entries", {{"other", {{"enabled", true}}}}}}}});
  auto fixed = sec::run_security_fix(app_, device(healthy()));
  ASSERT_TRUE(fixed) << fixed.error().message;
  const auto& report = *fixed;
  // fix_count counts the items that succeeded; when it equals total_count, here 5 of 5, all_fixed
  // is true.
  EXPECT_EQ(report["fix_count"], 5);
  EXPECT_EQ(report["total_count"], 5);
  EXPECT_EQ(report["all_fixed"], true);
  EXPECT_EQ(report["note"], "A gateway restart may be needed for some fixes to take effect.");
  // The timestamp must parse as RFC 3339.
  EXPECT_TRUE(common::parse_rfc3339(report["timestamp"].get<std::string>()));
  std::vector<std::string> ids;
  for (const auto& f : report["fixes"]) ids.push_back(f["id"]);
  // The items always appear in this order, whatever changed.
  EXPECT_EQ(ids, (std::vector<std::string>{"stale_tokens", "bind_loopback", "remote_access",
                                           "plugin_config", "device_token"}));
  EXPECT_EQ(item(report, "stale_tokens")["detail"],
            "Removed controlUi.token and/or remote.token from config");
  EXPECT_EQ(item(report, "bind_loopback")["detail"],
            "Changed gateway.bind from '0.0.0.0' to 'loopback'");
  EXPECT_EQ(item(report, "remote_access")["detail"], "Disabled gateway.remote.enabled");
  EXPECT_EQ(item(report, "plugin_config")["detail"],
            "Plugin configuration re-written to config.json");
  EXPECT_EQ(item(report, "device_token")["detail"], common::to_pretty(healthy()));

  auto config = read_config();
  // Only controlUi.token is removed; remote.token "gw" survives even though the detail text says
  // "and/or".
  EXPECT_FALSE(config["gateway"]["controlUi"].contains("token"));
  EXPECT_EQ(config["gateway"]["remote"]["token"], "gw");
  EXPECT_EQ(config["gateway"]["bind"], "loopback");
  EXPECT_EQ(config["gateway"]["remote"]["enabled"], false);
  // Only the endpoint: the plugin's security settings come from the gateway's environment.
  EXPECT_EQ(config["plugins"]["entries"]["dravimor-velmoran"],
            (Json{{"enabled", true},
                  {"config", {{"endpoint", connection().url}, {"failClosed", true}}}}));
  // The allow list must contain the product's plugin and the four listed ids; the pre-existing
  // "other" entry is not checked here.
  for (const char* id :
       {"dravimor-velmoran", "device-pair", "memory-core", "phone-control", "talk-voice"}) {
    EXPECT_NE(std::find(config["plugins"]["allow"].begin(), config["plugins"]["allow"].end(), id),
              config["plugins"]["allow"].end())
        << id;
  }
  // lastTouchedVersion is written as "unknown".
  EXPECT_EQ(config["meta"]["lastTouchedVersion"], "unknown");
  // The admin token of the service connection must not appear anywhere in the serialized config.
  EXPECT_EQ(config.dump().find(connection().token), std::string::npos)
      << "the admin token never reaches the agent's configuration";
  // Writing the plugin entry also sends an info-level setup-log event for the "plugin" step.
  EXPECT_TRUE(shell_.saw("setup-log",
                         Json{{"step", "plugin"},
                              {"level", "info"},
                              {"message", "Extension config written directly to config.json"}}));
}

TEST_F(SecurityFixTest, BindAndRemoteVariants) {
  struct Case {
    Json gateway;
    std::string bind_detail;
    Json bind_after;  // null: no bind key
    std::string remote_detail;
  };
  // A missing remote block, and a remote.enabled that is the string "true" rather than a boolean,
  // both count as already disabled.
  const std::string unchanged = "Remote access already disabled \u2014 no change needed";
  const std::vector<Case> cases = {
      {{{"bind", "127.0.0.1"}},
       "Already bound to '127.0.0.1' \u2014 no change needed",
       "127.0.0.1",
       unchanged},
      {{{"bind", "::1"}}, "Already bound to '::1' \u2014 no change needed", "::1", unchanged},
      {{{"bind", "LOCALHOST"}},
       "Changed gateway.bind from 'LOCALHOST' to 'loopback'",
       "loopback",
       unchanged},
      {Json::object(), "Already bound to 'loopback' \u2014 no change needed", nullptr, unchanged},
      {{{"bind", 7}, {"remote", {{"enabled", "true"}}}},
       "Already bound to 'loopback' \u2014 no change needed",
       7,
       unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.dump());
    write_config({{"gateway", c.gateway}});
    auto fixed = sec::run_security_fix(app_, device(healthy()));
    ASSERT_TRUE(fixed);
    // The loopback item reports fixed true even when nothing had to change.
    EXPECT_EQ(item(*fixed, "bind_loopback"), (Json{{"id", "bind_loopback"},
                                                   {"label", "Enforce Loopback Binding"},
                                                   {"fixed", true},
                                                   {"detail", c.bind_detail}}));
    EXPECT_EQ(item(*fixed, "remote_access")["detail"], c.remote_detail);
    auto gateway = read_config()["gateway"];
    // Null represents an absent bind key, so the missing-key case compares equal to a nullptr
    // bind_after.
    EXPECT_EQ(gateway.contains("bind") ? gateway["bind"] : Json(), c.bind_after);
  }
}

TEST_F(SecurityFixTest, FailuresStayInTheirItems) {
  struct Case {
    std::optional<std::string> config;
    common::Result<Json> device;
    std::string config_detail;  // items 1-3
    bool device_fixed;
    std::string device_detail;
  };
  Json unhealthy = healthy();
  unhealthy["gateway_healthy"] = false;
  // A missing file gives "Could not read" and truncated JSON gives "Could not parse", with the
  // same detail on each of the three config items. The device item is independent: fixed follows
  // gateway_healthy, and an error outcome becomes the detail text.
  const std::vector<Case> cases = {
      {std::nullopt, healthy(), "Could not read config.json", true, common::to_pretty(healthy())},
      {"{\"gateway\": ", unhealthy, "Could not parse config.json", false,
       common::to_pretty(unhealthy)},
      {std::nullopt, common::Error{"Gateway failed to start"}, "Could not read config.json", false,
       "Gateway failed to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config_detail + " / " + c.device_detail);
    std::error_code ec;
    // The config is removed every round; plain ofstream writes the raw text so a malformed
    // document can be staged.
    std::filesystem::remove(base::agent_config_path(), ec);
    if (c.config) std::ofstream(base::agent_config_path()) << *c.config;
    auto fixed = sec::run_security_fix(app_, device(c.device));
    // run_security_fix itself still succeeds; each failure stays inside its own item.
    ASSERT_TRUE(fixed);
    for (const char* id : {"stale_tokens", "bind_loopback", "remote_access"}) {
      EXPECT_EQ(item(*fixed, id)["fixed"], false) << id;
      EXPECT_EQ(item(*fixed, id)["detail"], c.config_detail) << id;
    }
    EXPECT_EQ(item(*fixed, "device_token")["fixed"], c.device_fixed);
    EXPECT_EQ(item(*fixed, "device_token")["detail"], c.device_detail);
    // Any failed item makes all_fixed false, while total_count stays at 5.
    EXPECT_EQ((*fixed)["all_fixed"], false);
    EXPECT_EQ((*fixed)["total_count"], 5);
  }
}

}  // namespace
