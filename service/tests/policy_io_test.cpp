// Export/import, presets, grants and the secrets register over HTTP against the real service.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "service_process.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace velmoran::service::testing {
namespace {

using common::Json;

// Each test gets its own started service. add_grant writes grants straight into the store,
// skipping the HTTP API, and rules_by_id reads the rule list back over HTTP.
class PolicyIo : public ::testing::Test {
 protected:
  void SetUp() override { service_.start(); }

  // A negative expires_in_secs gives a grant that has already expired, nullopt sets no expiry, and
  // remaining_uses is stored exactly as passed, so 0 means used up.
  void add_grant(const std::string& id, std::optional<int> expires_in_secs,
                 std::optional<int> remaining_uses) {
    auto db = core::open_database(service_.db_path());
    ASSERT_TRUE(db);
    core::Grant grant;
    grant.id = id;
    grant.rule_like_spec = Json{{"tool_name", "*"}, {"action_type", "exec"}};
    grant.decision = core::GrantDecision::Allow;
    auto now = common::now_utc();
    if (expires_in_secs) grant.expires_at = now + std::chrono::seconds(*expires_in_secs);
    grant.remaining_uses = remaining_uses;
    grant.created_at = now;
    ASSERT_TRUE(core::insert_grant(*db, grant));
  }

  // Keying rules by id makes comparisons ignore list order; if two rules shared an id, the later
  // one would win here.
  Json rules_by_id() {
    Json out = Json::object();
    const Json rules = service_.get("/api/rules").json()["rules"];
    for (const auto& rule : rules) out[rule["id"].get<std::string>()] = rule;
    return out;
  }

  ServiceProcess service_;
};

// Of one live grant, one that expired ten seconds ago and one with zero uses left, only the live
// one may appear, both in the export and in /api/grants.
TEST_F(PolicyIo, ExportListsRulesAndOnlyGrantsInForce) {
  add_grant("live", 3600, std::nullopt);
  add_grant("expired", -10, std::nullopt);
  add_grant("used-up", std::nullopt, 0);
  auto r = service_.get("/api/policies/export");
  ASSERT_EQ(r.status, 200) << r.body;
  // exported_at must be the very first key of the body.
  EXPECT_TRUE(r.body.starts_with(R"({"exported_at":")")) << r.body;
  auto doc = r.json();
  EXPECT_EQ(doc["version"], "0.1.349");
  // Export stamps carry a +00:00 offset, while grant expiry stamps in /api/grants end in Z.
  EXPECT_TRUE(doc["exported_at"].get<std::string>().ends_with("+00:00"));
  ASSERT_EQ(doc["grants"].size(), 1u);
  const auto& grant = doc["grants"][0];
  EXPECT_EQ(grant["id"], "live");
  EXPECT_EQ(grant["remaining_uses"], nullptr);
  EXPECT_EQ(grant["rule_like_spec"].dump(), R"({"action_type":"exec","tool_name":"*"})");
  EXPECT_EQ(doc["rules"], service_.get("/api/rules").json()["rules"]);

  auto grants = service_.get("/api/grants").json()["grants"];
  EXPECT_EQ(grants, doc["grants"]);
}

// Exports a custom rule and a grant, then imports them into a second service whose default rules
// were deleted first. Rules must match exactly, ids and times included, and no grant may come
// across. Importing back into the source store must leave its rules unchanged and its grant in
// place.
TEST_F(PolicyIo, ExportImportRoundTripsRulesAndGrantsStayPut) {
  service_.post_json("/api/rules", R"({"id":"mine","effect":"prompt","action_type":"exec",
      "subject":"agent-1","target_spec":{"cmd_pattern":"git *","allowed_actions":[],"port":22},
      "scope":{"max_uses":3,"ttl_secs":60},"precedence":-5,"notes":"n"})");
  add_grant("kept", 3600, 2);
  auto exported = service_.get("/api/policies/export");
  auto doc = exported.json();
  const auto before_rules = rules_by_id();

  // Import into a fresh service: same rules, ids and times included.
  ServiceProcess other;
  other.start();
  // The new service's default rules are deleted so that its rule list afterwards can be compared
  // with the export as a whole.
  const Json defaults = other.get("/api/rules").json()["rules"];
  for (const auto& rule : defaults) {
    other.request("DELETE", "/api/rules/" + rule["id"].get<std::string>(), other.token());
  }
  auto r = other.post_json("/api/policies/import", exported.body);
  ASSERT_EQ(r.status, 200) << r.body;
  // imported must equal the number of rules in the exported document.
  EXPECT_EQ(r.body, R"({"imported":)" + std::to_string(doc["rules"].size()) + R"(,"ok":true})");
  EXPECT_EQ(other.get("/api/rules").json()["rules"], doc["rules"]);
  // Grants are never imported.
  EXPECT_EQ(other.get("/api/grants").json()["grants"], Json::array());

  // Posting back to the same store rewrites every rule unchanged.
  r = service_.post_json("/api/policies/import", exported.body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rules_by_id(), before_rules);
  EXPECT_EQ(service_.get("/api/grants").json()["grants"].size(), 1u);
}

// Both elements share the id "dup". The import reports 2 writes, and the stored rule has the
// second element's effect, so elements are applied in order and a later one overwrites an earlier
// one. created_at is converted to UTC (12:00+02:00 is stored as 10:00Z), while updated_at, already
// in UTC, is kept to the millisecond.
TEST_F(PolicyIo, ImportWritesElementsInOrderAndTakesTimesAsGiven) {
  auto rule = [](const std::string& id, const std::string& effect, const std::string& created) {
    return Json{{"id", id},
                {"enabled", true},
                {"effect", effect},
                {"action_type", "channel"},
                {"subject", "*"},
                {"target_spec", Json::object()},
                {"scope", Json::object()},
                {"precedence", 3},
                {"created_at", created},
                {"updated_at", "2026-01-02T03:04:05.123Z"}};
  };
  Json body{{"rules",
             {rule("dup", "allow", "2026-01-01T12:00:00+02:00"),
              rule("dup", "deny", "2026-01-01T12:00:00+02:00")}},
            {"replace", true}};
  auto r = service_.post_json("/api/policies/import", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["imported"], 2);
  auto stored = rules_by_id()["dup"];
  EXPECT_EQ(stored["effect"], "deny");
  EXPECT_EQ(stored["action_type"], "channel");
  EXPECT_EQ(stored["created_at"], "2026-01-01T10:00:00Z");
  EXPECT_EQ(stored["updated_at"], "2026-01-02T03:04:05.123Z");

  // An empty rules list is valid and imports zero rules.
  r = service_.post_json("/api/policies/import", R"({"rules":[]})");
  EXPECT_EQ(r.body, R"({"imported":0,"ok":true})");
}

// Each body holds one bad element, in several cases after a good one. The answer must be 422 with
// a message naming the fault, and afterwards "good" must be absent, so a refused body writes
// nothing.
TEST_F(PolicyIo, ImportRefusesTheWholeBodyOnOneBadElement) {
  const std::string good =
      R"({"id":"good","enabled":true,"effect":"allow","action_type":"exec","subject":"*",
          "target_spec":{},"scope":{},"precedence":1,"created_at":"2026-01-01T00:00:00Z",
          "updated_at":"2026-01-01T00:00:00Z"})";
  // Copies the good rule under the id "bad"; an empty value removes the member instead of setting
  // it.
  auto with = [&](const std::string& member, const std::string& value) {
    auto j = Json::parse(good);
    j["id"] = "bad";
    if (value.empty()) {
      j.erase(member);
    } else {
      j[member] = Json::parse(value);
    }
    return j.dump();
  };
  struct Case {
    std::string body;
    std::string text_part;
  };
  // Errors locate the fault by element index and field, as in rules[1].effect. Variant names are
  // case-sensitive, so "ALLOW" fails, and a port given as a string fails as a u16.
  const Case cases[] = {
      {"{}", "missing field `rules`"},
      {R"({"rules":[)" + good + "," + with("created_at", "") + "]}", "missing field `created_at`"},
      {R"({"rules":[)" + good + "," + with("effect", R"("ALLOW")") + "]}",
       "rules[1].effect: unknown variant `ALLOW`, expected one of `allow`, `deny`, `prompt`"},
      {R"({"rules":[)" + with("action_type", R"("write")") + "]}",
       "unknown variant `write`, expected one of `exec`, `fs_write`"},
      {R"({"rules":[)" + with("target_spec", R"({"port":"80"})") + "]}",
       "rules[0].target_spec.port: invalid type: string \"80\", expected u16"},
      {R"({"rules":[)" + with("target_spec", "null") + "]}", "target_spec"},
      {R"({"rules":[)" + with("created_at", R"("yesterday")") + "]}", "created_at"},
      {R"({"rules":[)" + good + R"(],"replace":"yes"})", "replace"},
  };
  for (const auto& c : cases) {
    auto r = service_.post_json("/api/policies/import", c.body);
    EXPECT_EQ(r.status, 422) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.text_part), std::string::npos) << r.body;
  }
  // "good" came before the bad element in several cases, so its absence shows that nothing of a
  // refused body is written.
  EXPECT_FALSE(rules_by_id().contains("good"));
}

TEST_F(PolicyIo, PresetsWriteTheirFiveRules) {
  auto r = service_.post_json("/api/presets/apply", R"({"preset":"balanced"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"grants_still_allowing":[],"ok":true,"outranked_rules":[],"preset":"balanced",)"
            R"("rules_created":5})");
  auto rules = rules_by_id();
  for (const char* id : {"preset-balanced-read", "preset-balanced-write", "preset-balanced-exec"}) {
    // Balanced's read, write and exec rules carry no path glob.
    EXPECT_EQ(rules[id]["target_spec"]["path_glob"], nullptr) << id;
    EXPECT_EQ(rules[id]["precedence"], 500);
    EXPECT_EQ(rules[id]["notes"], "Preset: balanced");
  }
  EXPECT_EQ(rules["preset-balanced-deny-net_connect"]["effect"], "deny");
  EXPECT_EQ(rules["preset-balanced-deny-agent_spawn"]["precedence"], 200);

  // Applying again re-enables what a client disabled.
  service_.post_json("/api/rules/preset-balanced-exec/toggle", R"({"enabled":false})");
  service_.post_json("/api/presets/apply", R"({"preset":"balanced"})");
  EXPECT_EQ(rules_by_id()["preset-balanced-exec"]["enabled"], true);

  r = service_.post_json("/api/presets/apply",
                         R"({"preset":"full_autonomy","workspace_root":"C:/Work/Agent"})");
  ASSERT_EQ(r.status, 200) << r.body;
  rules = rules_by_id();
  EXPECT_EQ(rules["preset-full-read"]["target_spec"]["path_glob"], "C:/Work/Agent/**");
  EXPECT_EQ(rules["preset-full-exec"]["effect"], "prompt");
  EXPECT_EQ(rules["preset-full-exec"]["target_spec"]["path_glob"], nullptr);
  EXPECT_EQ(rules["preset-full-exec"]["notes"], "Preset: full-autonomy \u2014 prompt");
  // Rules of one application share a single created_at.
  EXPECT_EQ(rules["preset-full-read"]["created_at"],
            rules["preset-full-deny-agent_spawn"]["created_at"]);
  int preset_rules = 0;
  for (const auto& [id, rule] : rules.items()) {
    if (id.starts_with("preset-")) ++preset_rules;
  }
  // Ten is balanced's five plus full_autonomy's five, since applying a second preset leaves the
  // first one's rules in place.
  EXPECT_EQ(preset_rules, 10);

  auto db = core::open_database(service_.db_path());
  ASSERT_TRUE(db);
  EXPECT_EQ(*core::load_setting(*db, "workspace_root"), "C:/Work/Agent");
}

// An unknown name (names are case-sensitive, so "Safe" fails) and an empty root both get 400 and
// write nothing; a body with no preset gets 422.
TEST_F(PolicyIo, PresetRefusals) {
  auto r = service_.post_json("/api/presets/apply", R"({"preset":"Safe","workspace_root":"D:/x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Unknown preset: Safe"})");
  auto db = core::open_database(service_.db_path());
  ASSERT_TRUE(db);
  // An unknown preset grants nothing, so it moves no workspace root either.
  EXPECT_NE(*core::load_setting(*db, "workspace_root"), std::optional<std::string>("D:/x"));
  ASSERT_EQ(
      service_.post_json("/api/presets/apply", R"({"preset":"balanced","workspace_root":"D:/x"})")
          .status,
      200);
  EXPECT_EQ(*core::load_setting(*db, "workspace_root"), "D:/x");

  // An empty root would cover every file: refused before anything is written.
  r = service_.post_json("/api/presets/apply", R"({"preset":"safe","workspace_root":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(*core::load_setting(*db, "workspace_root"), "D:/x");
  EXPECT_FALSE(rules_by_id().contains("preset-safe-read"));

  r = service_.post_json("/api/presets/apply", R"({"workspace_root":"D:/x"})");
  EXPECT_EQ(r.status, 422);
}

// The workspace root is always allowed to write and run: only a preset that grants writes on
// the project folder may make it the root; "Safe" keeps its own denies there.
TEST_F(PolicyIo, APresetNeverWidensBeyondItsCard) {
  namespace fs = std::filesystem;
  // Lower case: the service compares paths lower-cased.
  auto scratch = fs::temp_directory_path() / ("qm-preset-" + std::to_string(::getpid()));
  // Removes the scratch folder when the test ends, including after a failed ASSERT returns early;
  // the error code keeps removal failures quiet.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{scratch};
  auto project = scratch / "project";
  fs::create_directories(project);
  const std::string root = project.string();
  // Sends an authorize request with the plugin token and returns only the decision field.
  auto decide = [&](const char* action, const Json& params) {
    Json body{{"action_type", action}, {"tool_name", "tool"}, {"params", params}};
    auto r = service_.request("POST", "/api/authorize", service_.plugin_token(), body.dump(),
                              {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["decision"];
  };
  struct Case {
    const char* preset;
    bool root_moves;
    const char* write;  // a write of a file in the project folder
    const char* read;
  };
  const Case cases[] = {
      {"safe", false, "deny", "allow"},
      {"balanced", true, "allow", "allow"},
      {"full_autonomy", true, "allow", "allow"},
  };
  // Each case starts with no rules and the root set elsewhere, then applies the preset with the
  // project folder as root. The root moves only for presets that allow writes there, and under
  // safe a write in the project folder is denied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    const Json stored = rules_by_id();
    for (const auto& [id, rule] : stored.items()) {
      (void)rule;
      service_.request("DELETE", "/api/rules/" + id, service_.token());
    }
    auto db = core::open_database(service_.db_path());
    ASSERT_TRUE(db);
    // Resetting the root to another path makes it visible whether this preset moved it.
    ASSERT_TRUE(core::store_setting(*db, "workspace_root", "/elsewhere/workspace"));
    auto r = service_.post_json("/api/presets/apply",
                                Json{{"preset", c.preset}, {"workspace_root", root}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(*core::load_setting(*db, "workspace_root"),
              c.root_moves ? root : "/elsewhere/workspace");
    EXPECT_EQ(decide("fs_write", Json{{"path", root + "/notes.txt"}}), c.write);
    EXPECT_EQ(decide("fs_read", Json{{"path", root + "/notes.txt"}}), c.read);
  }
}

// Only the live grant is listed. The expired one can still be deleted once, and a second delete of
// it gets 404.
TEST_F(PolicyIo, GrantsAreRevokedById) {
  add_grant("expired", -10, std::nullopt);
  add_grant("live", 3600, 1);
  auto grants = service_.get("/api/grants").json()["grants"];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["remaining_uses"], 1);
  EXPECT_TRUE(grants[0]["expires_at"].get<std::string>().ends_with("Z"));

  // An expired grant is not listed but can still be deleted.
  auto r = service_.request("DELETE", "/api/grants/expired", service_.token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  r = service_.request("DELETE", "/api/grants/expired", service_.token());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Grant not found"})");
}

// Posting a name that already exists replaces the entry under a new id, and the old id then gets
// 404 on delete. An unrecognised provider_type, such as one in the wrong case, is stored as
// keychain. A body with no name gets 422 and writes nothing.
TEST_F(PolicyIo, SecretsRegisterKeepsOneEntryPerName) {
  auto r = service_.post_json("/api/secrets", R"({"name":"github"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto first = r.json()["secret"];
  EXPECT_EQ(first["provider_type"], "keychain");
  EXPECT_EQ(first["metadata"], nullptr);
  EXPECT_EQ(first["created_at"], first["updated_at"]);

  r = service_.post_json(
      "/api/secrets", R"({"name":"github","provider_type":"encrypted_vault","metadata":{"b":1}})");
  ASSERT_EQ(r.status, 201);
  auto second = r.json()["secret"];
  EXPECT_NE(second["id"], first["id"]);
  r = service_.post_json("/api/secrets", R"({"name":"aws","provider_type":"ENCRYPTED_VAULT"})");
  EXPECT_EQ(r.json()["secret"]["provider_type"], "keychain");

  auto list = service_.get("/api/secrets").json()["secrets"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "aws");
  // The github entry listed is the second one posted, complete with its provider_type and
  // metadata.
  EXPECT_EQ(list[1], second);

  r = service_.request("DELETE", "/api/secrets/" + first["id"].get<std::string>(),
                       service_.token());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Secret not found"})");
  r = service_.request("DELETE", "/api/secrets/" + second["id"].get<std::string>(),
                       service_.token());
  EXPECT_EQ(r.status, 200);

  r = service_.post_json("/api/secrets", R"({"provider_type":"keychain"})");
  EXPECT_EQ(r.status, 422);
  // Once github is deleted only aws is left, which shows the refused post added no entry.
  EXPECT_EQ(service_.get("/api/secrets").json()["secrets"].size(), 1u);
}

}  // namespace
}  // namespace velmoran::service::testing
