// Configuration file, start-up repairs of the store and the plugin entry, and the expiry pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include "common/fs.h"
#include "common/json.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/audit_writer.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"
#include "velmoran/service/prompt_expiry.h"
#include "velmoran/service/service_config.h"
#include "velmoran/service/startup.h"

namespace velmoran::service {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp. HOME and XDG_DATA_HOME are pointed into it, so
// the data folder and config resolve there, and TearDown removes the directory. The setenv calls
// change the process environment, and those values remain after the test.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmoran-cfg-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, hence the writable pattern.data() buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Matches where the data folder resolves while XDG_DATA_HOME is set as in SetUp.
  fs::path data_dir() const { return home_ / "data" / "dravimor-velmoran"; }
  fs::path config_path() const { return data_dir() / "config.json"; }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A missing file reads as "", so comparisons never throw.
  std::string read(const fs::path& p) { return common::read_file(p).value_or(""); }

  // Builds an EnvLookup over a copy of the map, so the lookup outlives its argument, and a name
  // not in the map gives nullopt. Overrides such as VELMORAN_PORT come only from this lookup.
  // Folder resolution follows the real environment set with setenv.
  EnvLookup env(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  fs::path home_;
};

TEST_F(TempHome, FirstRunCreatesTheFile) {
  // With no file, load_service_config generates two tokens and writes the defaults.
  auto config = load_service_config(env({}));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->port, 7523);
  EXPECT_EQ(config->token.size(), 40u);
  EXPECT_EQ(config->token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(config->db_path, (data_dir() / "velmoran.db").string());
  // The written file is pretty-printed with two-space indents, in this member order, with no
  // trailing newline.
  std::string expected = "{\n  \"port\": 7523,\n  \"token\": \"" + config->token +
                         "\",\n  \"plugin_token\": \"" + config->plugin_token +
                         "\",\n  \"db_path\": \"" + config->db_path +
                         "\",\n  \"prompt_timeout_secs\": 120,\n  \"workspace_roots\": []\n}";
  EXPECT_EQ(read(config_path()), expected);
  struct stat st {};
  ASSERT_EQ(stat(config_path().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits. Mode 0600 leaves the tokens readable only by the
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The service finds its data folder the way the desktop app does (platform::app_data_dir(),
// where the app reads config.json and keeps the vault), whichever variables are set.
TEST_F(TempHome, DataFolderIsTheDesktopAppsOne) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
  };
  // A relative XDG_DATA_HOME is ignored, the same as an unset one, and the folder falls back to
  // HOME/.local/share.
  const Case cases[] = {
      {"data home set", (home_ / "data").string(), home_ / "data" / "dravimor-velmoran"},
      {"data home unset", std::nullopt, home_ / ".local" / "share" / "dravimor-velmoran"},
      {"data home relative", "relative/data", home_ / ".local" / "share" / "dravimor-velmoran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg_data_home) {
      setenv("XDG_DATA_HOME", c.xdg_data_home->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(platform::app_data_dir(), c.expected);
    EXPECT_EQ(*platform::app_data_folder(), c.expected);
    EXPECT_EQ(service_config_path(env({})), c.expected / "config.json");
    auto config = load_service_config(env({}));
    ASSERT_TRUE(config) << common::chained_text(config.error());
    EXPECT_TRUE(fs::exists(c.expected / "config.json"));
    EXPECT_EQ(config->db_path, (c.expected / "velmoran.db").string());
  }
}

TEST_F(TempHome, PortOverrides) {
  struct Case {
    const char* value;
    std::uint16_t port;
    bool rewritten;
  };
  // A valid port that differs from the stored one is applied and written back, and a leading '+'
  // is accepted. "7523" equals the stored port, so the file is not rewritten. Values that are
  // non-numeric, negative, above the 16-bit range, empty or a lone '+' are ignored. The stored
  // 7523 then stays, and the file is left byte for byte, including the unknown "mine" member.
  const Case cases[] = {
      {"8000", 8000, true}, {"+8000", 8000, true},  {"7523", 7523, false}, {"abc", 7523, false},
      {"-1", 7523, false},  {"70000", 7523, false}, {"", 7523, false},     {"+", 7523, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string original =
        R"({"port":7523,"token":"t","plugin_token":"p","db_path":"/x.db","mine":1})";
    write(config_path(), original);
    auto config = load_service_config(env({{"VELMORAN_PORT", c.value}}));
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->port, c.port);
    EXPECT_EQ(read(config_path()) != original, c.rewritten);
  }
}

// The token override equals the stored token, and the missing port and timeout are filled from
// defaults in memory only, so the file keeps its exact text.
TEST_F(TempHome, FileWithOnlyTokensKeepsDefaultsAndIsNotRewritten) {
  std::string original = R"({"token":"tok","plugin_token":"plug","db_path":"/d.db","extra":[1]})";
  write(config_path(), original);
  auto config = load_service_config(env({{"VELMORAN_TOKEN", "tok"}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->port, 7523);
  EXPECT_EQ(config->prompt_timeout_secs, 120u);
  EXPECT_EQ(read(config_path()), original);
}

// An empty token and a missing plugin_token are each replaced by a 40-character generated value.
// The file is then rewritten, so that decoding it gives the returned config.
TEST_F(TempHome, OlderFileGainsAPluginTokenAndEmptyTokensAreReplaced) {
  write(config_path(), R"({"token":"","db_path":"/d.db"})");
  auto config = load_service_config(env({}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->token.size(), 40u);
  EXPECT_EQ(config->plugin_token.size(), 40u);
  auto stored = common::decode_velmoran_config(read(config_path()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *config);
  // An empty override never leaves the API open.
  auto again = load_service_config(env({{"VELMORAN_TOKEN", ""}}));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->token.empty());
}

TEST_F(TempHome, Failures) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> vars;
    const char* message;
  };
  // Each case expects the error chain text to start with the message; rfind(message, 0) == 0 is a
  // prefix test. The last case points VELMORAN_CONFIG into a directory that does not exist, so
  // writing a fresh config fails.
  const Case cases[] = {
      {R"({"port": -5})",
       {},
       "parsing config JSON: port: invalid value: integer `-5`, expected u16"},
      {R"({"port": 1, "port": 1})", {}, "parsing config JSON: duplicate field `port`"},
      {R"({"token": null})",
       {},
       "parsing config JSON: token: invalid type: null, expected a string"},
      {R"({"token": "t"})", {}, "db_path is empty"},
      {nullptr,
       {{"VELMORAN_CONFIG", "/no/such/dir/config.json"}},
       "writing config to /no/such/dir/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The data folder is removed before each case so a file from the previous case cannot leak in.
    // A null text means no file is written at all.
    fs::remove_all(data_dir());
    if (c.text) write(config_path(), c.text);
    auto config = load_service_config(env(c.vars));
    ASSERT_FALSE(config);
    const std::string text = common::chained_text(config.error());
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
  }
}

TEST_F(TempHome, PluginEntryRepair) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;  // nullptr: file untouched
  };
  // A dravimor-velmoran entry that is disabled, has a text "enabled", or has a token differing
  // only in case is rewritten with enabled true and the exact plugin token, and its other config
  // members are kept. An entry that is not an object is replaced by a default config with the
  // loopback endpoint on the given port and failClosed. Files without plugins or entries, or that
  // do not parse, stay untouched.
  const Case cases[] = {
      {"disabled entry",
       R"({"plugins":{"entries":{"dravimor-velmoran":{"enabled":false,"config":{"endpoint":"e","x":1}}}}})",
       R"({"plugins":{"entries":{"dravimor-velmoran":{"config":{"endpoint":"e","token":"PT","x":1},"enabled":true}}}})"},
      {"text enabled",
       R"({"plugins":{"entries":{"dravimor-velmoran":{"enabled":"true","config":{"token":"PT"}}}}})",
       R"({"plugins":{"entries":{"dravimor-velmoran":{"config":{"token":"PT"},"enabled":true}}}})"},
      {"entry not an object", R"({"plugins":{"entries":{"dravimor-velmoran":true}},"z":1,"a":2})",
       R"({"a":2,"plugins":{"entries":{"dravimor-velmoran":{"config":{"endpoint":"http://127.0.0.1:7523","failClosed":true,"token":"PT"},"enabled":true}}},"z":1})"},
      {"token in other case",
       R"({"plugins":{"entries":{"dravimor-velmoran":{"enabled":true,"config":{"token":"pt"}}}}})",
       R"({"plugins":{"entries":{"dravimor-velmoran":{"config":{"token":"PT"},"enabled":true}}}})"},
      {"all good",
       R"({"plugins":{"entries":{"dravimor-velmoran":{"enabled":true,"config":{"token":"PT"}}}}})",
       nullptr},
      {"no plugins", R"({"other":{}})", nullptr},
      {"no entries", R"({"plugins":{}})", nullptr},
      {"unparsable", R"({"plugins":)", nullptr},
  };
  fs::path path = home_ / "agent" / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path, c.before);
    repair_plugin_entry(path, 7523, "PT");
    auto text = read(path);
    if (!c.after) {
      EXPECT_EQ(text, c.before);
      continue;
    }
    // The compact form checks the content with keys in sorted order. The second check shows that
    // the rewrite is stored pretty-printed.
    EXPECT_EQ(common::to_compact(common::parse_lenient(text).value()), c.after);
    EXPECT_EQ(text, common::to_pretty(common::parse_lenient(text).value()));
  }
  // The key decisions are signed with is never written into the agent's file: the plugin
  // takes it from the gateway's environment. An old entry's key is left for the app to drop.
  const std::string old_key =
      R"({"plugins":{"entries":{"dravimor-velmoran":{"enabled":true,"config":{"token":"PT","decisionKey":"old"}}}}})";
  // Enabled is true and the token matches, so nothing needs repair, and the file, decisionKey
  // included, is kept as written.
  write(path, old_key);
  repair_plugin_entry(path, 7523, "PT");
  EXPECT_EQ(read(path), old_key);
  // An empty config object gains only the token. Endpoint and failClosed are filled only when the
  // whole entry is replaced.
  write(path, R"({"plugins":{"entries":{"dravimor-velmoran":{"enabled":true,"config":{}}}}})");
  repair_plugin_entry(path, 7523, "PT");
  EXPECT_EQ(
      common::to_compact(common::parse_lenient(read(path)).value()),
      R"({"plugins":{"entries":{"dravimor-velmoran":{"config":{"token":"PT"},"enabled":true}}}})");
  // The missing directory is not created either.
  repair_plugin_entry(home_ / "missing" / "config.json", 7523, "PT");  // fresh install: no file
  EXPECT_FALSE(fs::exists(home_ / "missing"));
}

TEST_F(TempHome, StoreRepairsRunOnceAndKeepUserChoices) {
  auto db = core::open_database(home_ / "s.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(core::store_setting(*db, "workspace_root", ""));
  run_store_repairs(*db);
  auto root = core::load_setting(*db, "workspace_root");
  ASSERT_TRUE(root && root->has_value());
  EXPECT_FALSE((*root)->empty());
  auto read_rule = core::get_rule(*db, "default-workspace-read");
  ASSERT_TRUE(read_rule && read_rule->has_value());
  EXPECT_EQ((*read_rule)->precedence, 550);
  EXPECT_EQ((*read_rule)->target_spec.path_glob, **root + "/**");
  EXPECT_EQ((*read_rule)->notes, "Default: AI can read workspace files");

  // A user's change survives later starts; a stored root is never normalised again.
  ASSERT_TRUE(core::delete_rule(*db, "default-workspace-write"));
  ASSERT_TRUE(core::store_setting(*db, "workspace_root", "C:\\Mine"));
  core::Rule legacy;
  legacy.id = "default-cron-allow";
  legacy.created_at = legacy.updated_at = common::now_utc();
  ASSERT_TRUE(core::upsert_rule(*db, legacy));
  run_store_repairs(*db);
  EXPECT_FALSE(core::get_rule(*db, "default-workspace-write")->has_value());
  EXPECT_FALSE(core::get_rule(*db, "default-cron-allow")->has_value());
  EXPECT_EQ(core::load_setting(*db, "workspace_root")->value(), "C:\\Mine");
}

// Only undecided prompts whose expiry is at or before now are denied. "at-now" shows the boundary
// is included. "later" and the already decided prompt are left alone.
TEST_F(TempHome, ExpiryPassDeniesDueUndecidedPromptsOnly) {
  fs::path path = home_ / "e.db";
  auto db = core::open_database(path);
  ASSERT_TRUE(db);
  auto now = common::now_utc();
  auto add = [&](const char* id, std::optional<std::string> correlation,
                 common::TimePoint expires) {
    core::NewPrompt p;
    p.id = id;
    p.correlation_id = correlation;
    p.action_type = core::ActionType::Exec;
    p.request.tool_name = "bash";
    p.created_at = now - std::chrono::seconds(5);
    p.expires_at = expires;
    ASSERT_TRUE(core::insert_prompt(*db, p));
  };
  add("due", std::string("c-due"), now - std::chrono::seconds(1));
  add("at-now", std::nullopt, now);
  add("later", std::string("c-later"), now + std::chrono::hours(1));
  add("decided", std::nullopt, now - std::chrono::seconds(1));
  ASSERT_TRUE(core::decide_prompt(*db, "decided", "allow", "once"));
  // A pending audit record sharing the "c-due" correlation id is stored first. The test then
  // checks that the expiry pass adds a PromptExpired entry, which the listing returns first.
  core::AuditRecord record;
  record.correlation_id = "c-due";
  record.decision = core::AuditDecision::PromptPending;
  {
    core::AuditWriter writer(path);
    // Waits for the writer's callback, so the record is stored before expiry runs. The writer is
    // destroyed when the block ends.
    std::promise<bool> appended;
    writer.submit(record, [&](common::Result<core::AuditEntry> e) { appended.set_value(e.ok()); });
    ASSERT_TRUE(appended.get_future().get());
  }

  auto ids = expire_prompts_once(*db, now);
  // Sorted because the test does not depend on the order the ids come back in.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"at-now", "due"}));
  auto due = core::get_prompt(*db, "due")->value();
  EXPECT_EQ(due.decision, "deny");
  EXPECT_EQ(due.decision_scope, "timeout");
  // decided_at is the now passed in, in RFC 3339 form, not the wall clock at the time of the call.
  EXPECT_EQ(due.decided_at, core::to_rfc3339(now));
  EXPECT_EQ(core::get_prompt(*db, "decided")->value().decision, "allow");
  EXPECT_FALSE(core::get_prompt(*db, "later")->value().decision.has_value());
  auto entries = core::list_audit_entries(*db, -1, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->front().decision, core::AuditDecision::PromptExpired);
  // A second pass finds nothing, because the expired prompts are now decided.
  EXPECT_TRUE(expire_prompts_once(*db, now).empty());
}

}  // namespace
}  // namespace velmoran::service
