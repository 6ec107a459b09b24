// Kill switch, online mode, velmoran mode, inspect, audit listing and the information endpoints
// over HTTP against the real service.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service_process.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace velmoran::service::testing {
namespace {

using common::Json;
using namespace std::chrono_literals;

class SwitchesApi : public ::testing::Test {
 protected:
  void SetUp() override { service_.start(); }

  // Waits for the response headers so the subscription exists before the test changes anything;
  // events published earlier would never reach it.
  RawStream open_events() {
    RawStream s(service_.port(), get_request_text("/api/events", service_.token()));
    EXPECT_TRUE(s.read_until("\r\n\r\n", 5s));
    return s;
  }

  // Authorize calls carry the plugin token, not the admin token that get and post_json send.
  HttpResult authorize(const Json& body) {
    return service_.request("POST", "/api/authorize", service_.plugin_token(), body.dump(),
                            {"Content-Type: application/json"});
  }

  ServiceProcess service_;
};

TEST_F(SwitchesApi, KillSwitchTakesOnlyABoolean) {
  auto events = open_events();
  // The extra member is ignored, and the answer lists its members in alphabetical order.
  auto r = service_.post_json("/api/killswitch", R"({"enabled":true,"other":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"enabled":true,"ok":true})");
  EXPECT_EQ(service_.get("/api/killswitch").body, R"({"enabled":true})");
  ASSERT_TRUE(events.read_until("kill_switch_changed", 5s)) << events.received();

  // Bodies that do not say "enabled": false plainly leave the switch on.
  for (const char* body : {R"({})", R"({"enabled":"false"})", R"({"enabled":0})", R"([])",
                           R"(false)", R"({"enabled":null})"}) {
    // Each of these gets 400 with the same message while the switch stays on.
    r = service_.post_json("/api/killswitch", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"enabled must be a boolean"})");
  }
  EXPECT_EQ(service_.get("/api/killswitch").json()["enabled"], true);
  // Unparseable JSON is refused before the boolean check, with a parser message instead.
  r = service_.post_json("/api/killswitch", "{oops");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;

  r = service_.post_json("/api/killswitch", R"({"enabled":false})");
  EXPECT_EQ(r.body, R"({"enabled":false,"ok":true})");
  EXPECT_EQ(service_.get("/api/killswitch").json()["enabled"], false);
}

TEST_F(SwitchesApi, OnlineModeMapsTextsExactly) {
  struct Case {
    const char* mode;
    const char* stored;
  };
  // Only the three exact texts are kept; any other text, wrongly cased or empty, still gets 200
  // and is stored as offline.
  const Case cases[] = {{"apis_only", "apis_only"},
                        {"apis_and_web", "apis_and_web"},
                        {"everything", "everything"},
                        {"EVERYTHING", "offline"},
                        {"", "offline"},
                        {"offline", "offline"}};
  for (const auto& c : cases) {
    auto r = service_.post_json("/api/online-mode", Json{{"mode", c.mode}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"mode", c.stored}})) << c.mode;
    EXPECT_EQ(service_.get("/api/online-mode").json()["mode"], c.stored) << c.mode;
  }
  // A missing mode, or a ttl_secs that is not an unsigned integer, gets 422 and changes nothing.
  for (const char* body :
       {R"({})", R"({"mode":"everything","ttl_secs":-5})",
        R"({"mode":"everything","ttl_secs":1.5})", R"({"mode":"everything","ttl_secs":"60"})"}) {
    auto r = service_.post_json("/api/online-mode", body);
    EXPECT_EQ(r.status, 422) << body;
  }
  auto r = service_.post_json("/api/online-mode", R"({"mode":"everything","ttl_secs":-5})");
  EXPECT_NE(r.body.find("ttl_secs: invalid value: integer `-5`, expected u64"), std::string::npos)
      << r.body;
  // The refused posts left the last stored mode, offline.
  EXPECT_EQ(service_.get("/api/online-mode").json()["mode"], "offline");
}

TEST_F(SwitchesApi, TimedOnlineModeReturnsToTheModeItReplaced) {
  service_.post_json("/api/online-mode", R"({"mode":"apis_only"})");
  auto events = open_events();

  // A window that has already ended: the next read finds the earlier mode back.
  auto r = service_.post_json("/api/online-mode", R"({"mode":"everything","ttl_secs":0})");
  // The answer names the requested mode even though its window has already ended.
  EXPECT_EQ(r.json()["mode"], "everything");
  EXPECT_EQ(service_.get("/api/online-mode").json()["mode"], "apis_only");
  ASSERT_TRUE(events.read_until(R"("mode":"apis_only")", 5s)) << events.received();
  auto db = core::open_database(service_.db_path());
  ASSERT_TRUE(db);
  // The window's end stays stored after it lapsed.
  EXPECT_TRUE(core::load_setting(*db, "online_window_expires_at")->has_value());

  // An open window keeps the wider mode, for authorize too.
  service_.post_json("/api/online-mode", R"({"mode":"apis_and_web","ttl_secs":3600})");
  EXPECT_EQ(service_.get("/api/online-mode").json()["mode"], "apis_and_web");
  Json net{{"action_type", "net_connect"},
           {"tool_name", "web_fetch"},
           {"params", {{"url", "https://example.com/"}}}};
  EXPECT_EQ(authorize(net).json()["rationale"].get<std::string>().find("APIs-Only"),
            std::string::npos);

  // A short window inside it: its end brings back the mode in force before both.
  service_.post_json("/api/online-mode", R"({"mode":"everything","ttl_secs":1})");
  // Polls every 100 ms, up to 30 s, for the one-second window to lapse; the mode it returns to is
  // apis_only, in force before the hour-long window, not apis_and_web.
  auto give_up = std::chrono::steady_clock::now() + 30s;
  while (service_.get("/api/online-mode").json()["mode"] != "apis_only" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
  }
  // After the window lapses, authorize names APIs-Only again and /api/status agrees.
  auto decision = authorize(net).json();
  EXPECT_NE(decision["rationale"].get<std::string>().find("APIs-Only"), std::string::npos)
      << decision;
  EXPECT_EQ(service_.get("/api/online-mode").json()["mode"], "apis_only");
  EXPECT_EQ(service_.get("/api/status").json()["online_mode"], "apis_only");

  // An untimed change closes any window.
  service_.post_json("/api/online-mode", R"({"mode":"everything","ttl_secs":0})");
  service_.post_json("/api/online-mode", R"({"mode":"offline"})");
  // The expired window set just before does not bring apis_only back once offline is set without a
  // ttl.
  EXPECT_EQ(service_.get("/api/online-mode").json()["mode"], "offline");
}

TEST(OnlineWindowRestart, AWindowThatEndedWhileTheServiceWasDownIsClosed) {
  ServiceProcess service;
  service.start();
  service.post_json("/api/online-mode", R"({"mode":"apis_only"})");
  service.post_json("/api/online-mode", R"({"mode":"everything","ttl_secs":1})");
  // SIGINT must end the service with exit code 0.
  ASSERT_EQ(service.stop(SIGINT), 0);
  std::this_thread::sleep_for(1500ms);  // past the window's end
  service.start();
  // At the next start the stored end is already past, so the mode from before the window is back.
  EXPECT_EQ(service.get("/api/online-mode").json()["mode"], "apis_only");
}

TEST_F(SwitchesApi, VelmoranModeTakesTwoExactTexts) {
  EXPECT_EQ(service_.get("/api/velmoran-mode").body, R"({"mode":"velmoran"})");
  auto events = open_events();
  // Texts are compared with their case, so "Velmoran" gets 400.
  auto r = service_.post_json("/api/velmoran-mode", R"({"mode":"Velmoran"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"mode must be 'velmoran' or 'full_dravimor'"})");
  // A one-element array is taken as the mode, by position.
  r = service_.post_json("/api/velmoran-mode", R"(["full_dravimor"])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"mode":"full_dravimor","ok":true})");
  ASSERT_TRUE(events.read_until("velmoran_mode_changed", 5s));
  EXPECT_EQ(service_.get("/api/velmoran-mode").json()["mode"], "full_dravimor");
  // A body without mode gets 422 with the deserializer's text, not the 400 message above.
  r = service_.post_json("/api/velmoran-mode", R"({})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "Failed to deserialize the JSON body into the target type: missing field `mode` at "
            "line 1 column 2");

  // In full_dravimor the immutable rules report inactive; back in velmoran they are active.
  auto info = service_.get("/api/immutable-rules").json();
  EXPECT_EQ(info["active"], false);
  EXPECT_EQ(info["velmoran_mode"], "full_dravimor");
  service_.post_json("/api/velmoran-mode", R"({"mode":"velmoran"})");
  info = service_.get("/api/immutable-rules").json();
  EXPECT_EQ(info["active"], true);
  // The service's own data folder follows as one more entry.
  EXPECT_EQ(info["patterns"],
            (Json{"**/auth-profiles.json", "**/credentials/**", "**/vault.json", "**/config.json",
                  std::filesystem::canonical(service_.data_dir()).string() + "/**"}));
  EXPECT_EQ(info["applies_to"], (Json{"fs_read", "fs_write", "exec"}));
}

TEST_F(SwitchesApi, VaultStatusCountsEntriesWithoutShowingThem) {
  auto status = service_.get("/api/vault/status").json();
  // The vault path lies under the temporary HOME, so the files written below never touch the
  // user's real vault.
  const std::filesystem::path vault = status["vault_path"].get<std::string>();
  EXPECT_TRUE(vault.string().starts_with(service_.home().string())) << vault;
  EXPECT_TRUE(vault.string().ends_with("/dravimor-velmoran/vault.json")) << vault;
  // With no file, exists is false and the other two fields are null.
  EXPECT_EQ(status["exists"], false);
  EXPECT_EQ(status["last_modified"], nullptr);
  EXPECT_EQ(status["key_count"], nullptr);

  struct Case {
    const char* text;
    int count;
  };
  // An array counts every element, the bare 3 included; an object or text that does not parse
  // counts 0 while exists is still true.
  const Case cases[] = {
      {"[]", 0},
      {R"([{"name":"A","value":"sekrit-1"},{"name":"B","value":"sekrit-2"},3])", 3},
      {R"({"A":"sekrit-1"})", 0},
      {"not json", 0}};
  for (const auto& c : cases) {
    std::filesystem::create_directories(vault.parent_path());
    std::ofstream(vault) << c.text;
    auto r = service_.get("/api/vault/status");
    auto j = r.json();
    EXPECT_EQ(j["exists"], true);
    EXPECT_EQ(j["key_count"], c.count) << c.text;
    EXPECT_TRUE(j["last_modified"].is_string());
    // The secret values written are never echoed.
    EXPECT_EQ(r.body.find("sekrit"), std::string::npos);
  }
}

TEST_F(SwitchesApi, InspectDecidesLikeAuthorizeAndWritesNothing) {
  // ask-git prompts for exec commands matching "git *" at precedence 800; deny-agent denies every
  // exec by subject a1 at 900.
  service_.post_json("/api/rules",
                     R"({"id":"ask-git","effect":"prompt","action_type":"exec","precedence":800,
                         "target_spec":{"cmd_pattern":"git *"}})");
  service_.post_json("/api/rules",
                     R"({"id":"deny-agent","effect":"deny","action_type":"exec","subject":"a1",
                         "precedence":900})");
  const Json requests[] = {
      {{"action_type", "exec"}, {"tool_name", "bash"}, {"params", {{"command", "git status"}}}},
      {{"action_type", "exec"},
       {"tool_name", "bash"},
       {"subject", "a1"},
       {"params", {{"command", "git status"}}}},
      {{"action_type", "shell"}, {"tool_name", "bash"}, {"params", {{"command", "ls"}}}},
      {{"action_type", "fs_read"},
       {"tool_name", "read"},
       {"params", {{"path", "/home/u/.dravimor/credentials/x"}}}},
      {{"action_type", "net_connect"}, {"tool_name", "fetch"}, {"params", nullptr}},
  };
  auto before_audit = service_.get("/api/audit").json();
  auto before_status = service_.get("/api/status").json();
  for (const auto& request : requests) {
    auto inspected = service_.post_json("/api/inspect", request.dump());
    ASSERT_EQ(inspected.status, 200) << inspected.body;
    auto got = inspected.json();
    EXPECT_TRUE(inspected.body.starts_with(R"({"decision":)")) << inspected.body;
    // Authorize right after, on the same store: inspect must have seen the same decision.
    auto decided = authorize(request).json();
    EXPECT_EQ(got["decision"], decided["decision"]) << request;
    EXPECT_EQ(got["rule_id"], decided["rule_id"]) << request;
    EXPECT_EQ(got["rationale"], decided["rationale"]) << request;
  }
  // Only the authorize calls reached the audit log and the prompt list.
  auto after = service_.get("/api/audit").json();
  // Five authorize calls, five new entries: the inspect calls added none.
  EXPECT_EQ(after["entries"].size(), before_audit["entries"].size() + std::size(requests));

  // With no params the decision is deny with no rule id, while effective_effect still says prompt
  // and ask-git heads the matches.
  auto dry = service_.post_json("/api/inspect", R"({"action_type":"exec"})").json();
  EXPECT_EQ(dry["decision"], "deny");
  EXPECT_EQ(dry["rule_id"], nullptr);
  EXPECT_EQ(dry["kill_switch_active"], false);
  EXPECT_EQ(dry["effective_effect"], "prompt");
  ASSERT_FALSE(dry["matching_rules"].empty());
  EXPECT_EQ(dry["matching_rules"][0]["id"], "ask-git");
  // Inspecting a request that authorize would turn into a prompt adds neither a pending prompt nor
  // an audit entry.
  auto pending = service_.get("/api/prompts/pending").json()["prompts"].size();
  service_.post_json("/api/inspect", requests[0].dump());
  EXPECT_EQ(service_.get("/api/prompts/pending").json()["prompts"].size(), pending);
  EXPECT_EQ(service_.get("/api/audit").json()["entries"].size(), after["entries"].size());
  // A body without action_type is refused with 422.
  EXPECT_EQ(service_.post_json("/api/inspect", R"({"tool_name":"x"})").status, 422);
}

// The inspector lists what applies to the path asked about, not rules for other folders.
TEST_F(SwitchesApi, InspectListsOnlyRulesForThePathAskedAbout) {
  // Two rules limited to a folder by path_glob and one with no target, each at its own precedence.
  service_.post_json("/api/rules", R"({"id":"here","effect":"allow","action_type":"fs_read",
                                      "precedence":500,"target_spec":{"path_glob":"/srv/a/**"}})");
  service_.post_json("/api/rules", R"({"id":"there","effect":"deny","action_type":"fs_read",
                                      "precedence":600,"target_spec":{"path_glob":"/srv/b/**"}})");
  service_.post_json("/api/rules", R"({"id":"any-path","effect":"prompt","action_type":"fs_read",
                                      "precedence":100})");
  struct Case {
    const char* params;
    std::vector<std::string> listed;
  };
  // Matches come highest precedence first: a path under /srv/a lists here (500) before any-path
  // (100); a path outside both globs, or no path, lists only any-path.
  const Case cases[] = {
      {R"({"path":"/srv/a/notes.txt"})", {"here", "any-path"}},
      {R"({"path":"/srv/b/x"})", {"there", "any-path"}},
      {R"({"path":"/srv/c/x"})", {"any-path"}},
      {"{}", {"any-path"}},
  };
  for (const auto& c : cases) {
    Json request{
        {"action_type", "fs_read"}, {"tool_name", "read"}, {"params", Json::parse(c.params)}};
    auto got = service_.post_json("/api/inspect", request.dump()).json();
    std::vector<std::string> ids;
    for (const auto& r : got["matching_rules"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.listed) << c.params;
  }
}

class AuditListing : public SwitchesApi {
 protected:
  void SetUp() override {
    SwitchesApi::SetUp();
    // Twelve calls, i from 0 to 11: exec when i is a multiple of 3 (0, 3, 6, 9), fs_read
    // otherwise, subject agent-1 when i is even; the expected seqs run 0 to 11, newest first.
    for (int i = 0; i < 12; ++i) {
      Json body{{"action_type", i % 3 == 0 ? "exec" : "fs_read"},
                {"tool_name", "t"},
                {"params", {{"command", "echo " + std::to_string(i)}}}};
      if (i % 2 == 0) body["subject"] = "agent-1";
      // A failed ASSERT here ends SetUp, and gtest then skips the test body.
      ASSERT_EQ(authorize(body).status, 200);
    }
  }

  Json page(const std::string& query) {
    auto r = service_.get("/api/audit" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return r.json();
  }
};

TEST_F(AuditListing, PagesFiltersAndLimits) {
  struct Case {
    std::string query;
    std::size_t count;
    std::optional<std::int64_t> first_seq;
  };
  // For example limit=5&offset=10 skips seqs 11 to 2 and returns 1 and 0; exec with agent-1
  // matches i = 0 and 6, newest 6; a negative offset starts at the newest; maximal int64 values
  // give an empty page, not an error; an empty subject matches nothing, %2B3 decodes to +3, and
  // unknown keys are ignored.
  const Case cases[] = {
      {"", 12, 11},
      {"?limit=5", 5, 11},
      {"?limit=5&offset=10", 2, 1},
      {"?offset=50", 0, std::nullopt},
      {"?limit=0", 0, std::nullopt},
      {"?limit=5000", 12, 11},
      {"?limit=-1", 12, 11},  // the default page, not the whole log
      {"?offset=-7&limit=1", 1, 11},
      {"?offset=9223372036854775807&limit=9223372036854775807", 0, std::nullopt},
      {"?subject=agent-1", 6, 10},
      {"?action_type=exec", 4, 9},
      {"?action_type=exec&subject=agent-1", 2, 6},
      {"?action_type=shell", 0, std::nullopt},
      {"?subject=", 0, std::nullopt},
      {"?unknown=1&limit=%2B3", 3, 11},
  };
  for (const auto& c : cases) {
    auto j = page(c.query);
    EXPECT_EQ(j["entries"].size(), c.count) << c.query;
    EXPECT_EQ(j["chain_integrity_ok"], true);
    EXPECT_EQ(j["chain_broken_at_seq"], nullptr);
    if (c.first_seq && !j["entries"].empty()) {
      EXPECT_EQ(j["entries"][0]["seq"], *c.first_seq) << c.query;
    }
  }
  auto r = service_.get("/api/audit?limit=1");
  // Members, the entries' own included, come in alphabetical order.
  EXPECT_TRUE(r.body.starts_with(R"({"chain_broken_at_seq":null,"chain_integrity_ok":true,)"
                                 R"("entries":[{"action_type":)"))
      << r.body;
  auto entry = r.json()["entries"][0];
  EXPECT_TRUE(entry["request_json"].is_object()) << entry;
  EXPECT_TRUE(entry["ts"].get<std::string>().ends_with("Z"));
  // prev_hash is 64 characters long, and ts ends in Z.
  EXPECT_EQ(entry["prev_hash"].get<std::string>().size(), 64u);
}

// Only a caller with the token learns what the query would have got.
TEST_F(AuditListing, BadQueriesAreRefusedAfterTheToken) {
  // Each breaks the query another way: a non-number, a repeated key, an empty value, a fraction, a
  // number beyond 64 bits.
  for (const char* query : {"?limit=abc", "?limit=1&limit=2", "?offset=", "?limit=1.5",
                            "?limit=99999999999999999999"}) {
    auto r = service_.request("GET", std::string("/api/audit") + query, service_.token());
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    // The same query without a token gets 401, so the token is checked before the query is parsed.
    EXPECT_EQ(service_.request("GET", std::string("/api/audit") + query).status, 401) << query;
  }
}

TEST_F(AuditListing, BrokenLinkIsReportedOnEveryPage) {
  {
    // Rewrites one prev_hash directly in the store; the block closes the database before the
    // service is asked.
    auto db = core::open_database(service_.db_path());
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_exec(db->handle(), "UPDATE audit_log SET prev_hash = 'x' WHERE seq = 7",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // The break at seq 7 shows on a page too short to include it and on a filter matching no entry.
  for (const char* query : {"", "?limit=2", "?subject=nobody"}) {
    auto j = page(query);
    EXPECT_EQ(j["chain_integrity_ok"], false) << query;
    EXPECT_EQ(j["chain_broken_at_seq"], 7) << query;
  }
}

}  // namespace
}  // namespace velmoran::service::testing
