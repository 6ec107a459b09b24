// The small files and folders setup owns: versions, update files, the licence acceptance,
// the agent configuration it merges, markers, plugin staging and the legacy import.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/agent_platform/agent_paths.h"
#include "base/plugin/plugin_config_entry.h"
#include "base/plugin/plugin_files.h"
#include "base/service/service_connection.h"
#include "commands/setup/first_run.h"
#include "commands/setup/initial_config.h"
#include "commands/setup/install_guard.h"
#include "commands/setup/install_source.h"
#include "commands/setup/legacy_import.h"
#include "commands/setup/node_discovery.h"
#include "commands/setup/setup_status.h"
#include "commands/setup/update_files.h"
#include "commands/setup/updates.h"
#include "common/fs.h"
#include "common/time.h"
#include "platform/app_folders.h"
#include "platform/path_search.h"
#include "support/supervision_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace su = commands::setup;
using common::Json;

// Tests the small files setup keeps and the checks around them, each in the fixture's temporary
// home. They cover exact version strings, the update settings, status and pending files, the
// licence acceptance, the merged agent configuration and its gateway token, plugin registration
// and staging, ownership markers, Node.js discovery, setup commands, and the legacy import. Most
// tests write a file, call one setup function and read the file back, so a file that must stay
// untouched is compared byte for byte. read turns a missing file into "<missing>", which lets an
// equality check fail with a readable value.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  auto text = common::read_file(path);
  return text ? *text : std::string("<missing>");
}

Json read_json(const fs::path& path) {
  return Json::parse(read(path));
}

// Both paths come from the app's own folder functions, so they follow the home the fixture set up.
class SetupFiles : public testing_support::SupervisionTest {
 protected:
  fs::path data() const { return platform::app_data_dir(); }
  fs::path config() const { return base::agent_config_path(); }
};

// Exact means three numeric parts with optional prerelease and build parts. Numbers may not have
// leading zeros ("01.2.3", "1.2.3-01"). Ranges, tags, a v prefix, paths, URLs, empty identifiers
// ("1.2.3-a..b") and empty trailing parts are all refused.
TEST(ExactVersion, AcceptsOnlyExactVersions) {
  for (const char* ok : {"2026.3.28", "0.0.0", "1.2.3-rc.1", "1.2.3-beta-2+build.7", "10.20.30"}) {
    EXPECT_TRUE(su::is_exact_version(ok)) << ok;
  }
  for (const char* bad : {"latest",
                          "",
                          "1.2",
                          "1.2.3.4",
                          "01.2.3",
                          "1.2.3-01",
                          "^1.2.3",
                          "~1.2.3",
                          ">=1.2.3",
                          "1.2.x",
                          "1.2.3 || 2.0.0",
                          "file:../x.tgz",
                          "git+https://h/x.git",
                          "https://h/dravimor.tgz",
                          "../dravimor-1.2.3.tgz",
                          "1.2.3-",
                          "1.2.3+",
                          "v1.2.3",
                          "1.2.3-a..b",
                          "1.2.3/x"}) {
    EXPECT_FALSE(su::is_exact_version(bad)) << bad;
  }
}

// A negative or fractional deadline, a wrong type or trailing text drops the whole file, so even a
// valid auto_update true is lost. Unknown keys such as "other" are ignored.
TEST_F(SetupFiles, UpdateSettingsReadStrictlyAndFallBackToDefaults) {
  struct Case {
    const char* file;  // nullptr: no file
    bool auto_update;
    std::uint64_t deferred;
  };
  const Case cases[] = {
      {nullptr, false, 0},
      {R"({"auto_update": true})", true, 0},
      {R"({"auto_update": true, "deferred_until_ms": 5, "other": [1]})", true, 5},
      {R"({"auto_update": true, "deferred_until_ms": -1})", false, 0},
      {R"({"auto_update": true, "deferred_until_ms": 1.5})", false, 0},
      {R"({"auto_update": "yes"})", false, 0},
      {R"({"auto_update": true, "auto_update": false})", false, 0},
      {R"({"auto_update": true} x)", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    // Removed first, so a case without a file really reads no file.
    fs::remove(su::update_settings_path());
    if (c.file) write(su::update_settings_path(), c.file);
    auto s = su::load_update_settings();
    EXPECT_EQ(s.auto_update, c.auto_update) << (c.file ? c.file : "none");
    EXPECT_EQ(s.deferred_until_ms, c.deferred) << (c.file ? c.file : "none");
  }
}

// defer_update sets a deadline at least kDeferMs from now without touching auto_update.
// set_auto_update then changes only the flag, and the deadline is kept.
TEST_F(SetupFiles, DeferKeepsAutoUpdateAndAutoUpdateKeepsTheDeadline) {
  EXPECT_EQ(su::get_update_settings(),
            (Json{{"auto_update", false}, {"deferred", false}, {"deferred_until_ms", 0}}));
  auto before = su::now_ms();
  auto deferred = su::defer_update();
  std::uint64_t deadline = deferred["deferred_until_ms"];
  EXPECT_GE(deadline, before + su::kDeferMs);
  EXPECT_EQ(su::set_auto_update(true), (Json{{"auto_update", true}}));
  EXPECT_EQ(su::get_update_settings(),
            (Json{{"auto_update", true}, {"deferred", true}, {"deferred_until_ms", deadline}}));
  // The file stores only auto_update and deferred_until_ms; deferred is worked out when the
  // settings are read.
  EXPECT_EQ(
      read(su::update_settings_path()),
      "{\n  \"auto_update\": true,\n  \"deferred_until_ms\": " + std::to_string(deadline) + "\n}");
}

// read_update_status_outcome is true for installing and failed, false for success, idle, missing,
// unreadable or non-object files. get_update_status_file returns any parsed JSON as it is, even an
// array, and idle for a missing or unreadable file.
TEST_F(SetupFiles, UpdateStatusFileReadersAndOutcome) {
  fs::create_directories(data());
  struct Case {
    const char* file;
    bool failed_outcome;
    Json answer;
  };
  const Case cases[] = {
      {nullptr, false, Json{{"status", "idle"}}},
      {"[1,2]", false, Json::parse("[1,2]")},
      {"not json", false, Json{{"status", "idle"}}},
      {R"({"status":"installing"})", true, Json{{"status", "installing"}}},
      {R"({"status":"failed","detail":{}})", true,
       Json{{"detail", Json::object()}, {"status", "failed"}}},
      {R"({"status":"success"})", false, Json{{"status", "success"}}},
  };
  for (const auto& c : cases) {
    fs::remove(su::update_status_path());
    if (c.file) write(su::update_status_path(), c.file);
    EXPECT_EQ(su::read_update_status_outcome(), c.failed_outcome) << (c.file ? c.file : "none");
    EXPECT_EQ(su::get_update_status_file(), c.answer) << (c.file ? c.file : "none");
    if (c.file) {
      EXPECT_EQ(read(su::update_status_path()), c.file) << "readers never rewrite";
    }
  }
  // Writing idle sets status, an empty detail and an unsigned millisecond timestamp.
  su::set_update_status_idle();
  auto idle = read_json(su::update_status_path());
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_EQ(idle["detail"], Json::object());
  EXPECT_TRUE(idle["updated_at_ms"].is_number_unsigned());
}

// With no version given, update_dravimor schedules kPinnedDravimorVersion and logs the line shown.
// Non-exact versions are refused with an "exact version" error, and the scheduled target stays as
// it was.
TEST_F(SetupFiles, UpdateSchedulingTakesOnlyExactVersionsAndDefaultsToThePin) {
  EXPECT_EQ(*su::update_dravimor(app_, std::nullopt), su::kPinnedDravimorVersion);
  EXPECT_EQ(read_json(su::pending_update_path())["target_version"], su::kPinnedDravimorVersion);
  EXPECT_TRUE(shell_.saw("update-log", Json{{"step", "update"},
                                            {"level", "info"},
                                            {"message",
                                             "Update to 2026.3.28 scheduled. Velmoran will "
                                             "install on restart."}}));
  for (const char* bad : {"latest", "next", "file:/tmp/x.tgz", "1.2"}) {
    auto r = su::update_dravimor(app_, std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("exact version"), std::string::npos);
  }
  EXPECT_EQ(read_json(su::pending_update_path())["target_version"], su::kPinnedDravimorVersion);
}

// npm takes a relative folder name such as "packs/x" for a GitHub shorthand.
TEST_F(SetupFiles, ARelativeInstallSourceIsMadeAbsolute) {
  const char* saved = std::getenv("QUENMARLE_AGENT_SOURCE");
  const std::string restore = saved ? saved : "";
  ::setenv("QUENMARLE_AGENT_SOURCE", "packs/../packs/x", 1);
  // The relative value is resolved against the current folder, and "packs/../packs/x" is
  // normalised to packs/x.
  auto source = su::install_source();
  // The variable is restored before any assertion, so a failure leaves no changed environment
  // behind.
  if (saved) {
    ::setenv("QUENMARLE_AGENT_SOURCE", restore.c_str(), 1);
  } else {
    ::unsetenv("QUENMARLE_AGENT_SOURCE");
  }
  ASSERT_TRUE(source.folder);
  EXPECT_EQ(*source.folder, fs::current_path() / "packs" / "x");
}

// Two installs into the same managed folder would corrupt it.
TEST_F(SetupFiles, ARetryWaitsForNoOtherInstallation) {
  fs::create_directories(data());
  su::write_update_status("failed", Json{{"target_version", su::kPinnedDravimorVersion}});
  // Holding an InstallGuard here plays the part of a running setup; owns() confirms it got the
  // guard.
  su::InstallGuard setup_running;
  ASSERT_TRUE(setup_running.owns());
  auto retry = su::retry_pending_update(app_);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().message,
            "Setup or an update of Dravimor is already running. Try again when it has finished.");
  // The refused retry leaves the failed status as it was.
  EXPECT_EQ(read_json(su::update_status_path())["status"], "failed") << "nothing was started";
  // A scheduled update also waits while the guard is held: apply returns false and keeps the
  // pending file for a later start.
  ASSERT_TRUE(su::update_dravimor(app_, std::nullopt));
  EXPECT_FALSE(su::apply_pending_dravimor_update(&app_));
  EXPECT_TRUE(fs::exists(su::pending_update_path())) << "the scheduled update waits";
}

// An empty file, a non-string or non-exact target and a non-object are each removed without an
// install. No event is sent and no status file is written.
TEST_F(SetupFiles, UnusablePendingFilesAreDroppedWithoutAnInstall) {
  for (const char* pending :
       {"", R"({"target_version": 5})", R"({"target_version": "latest"})", "[]"}) {
    write(su::pending_update_path(), pending);
    shell_.clear();
    EXPECT_FALSE(su::apply_pending_dravimor_update(&app_)) << pending;
    EXPECT_FALSE(fs::exists(su::pending_update_path())) << pending;
    EXPECT_TRUE(shell_.events().empty()) << pending;
    EXPECT_FALSE(fs::exists(su::update_status_path())) << pending;
  }
}

// A deferral stops the apply outright: the pending file stays, no event is sent and no status file
// is written.
TEST_F(SetupFiles, ADeferredUpdateStaysScheduled) {
  ASSERT_TRUE(su::update_dravimor(app_, std::string("2026.4.1")));
  su::defer_update();
  shell_.clear();
  EXPECT_FALSE(su::apply_pending_dravimor_update(&app_));
  EXPECT_TRUE(fs::exists(su::pending_update_path()));
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_FALSE(fs::exists(su::update_status_path()));
}

// Acceptance needs the file's text, trimmed of surrounding whitespace, to equal "1.0" exactly. "
// 1.0 " and "1.0\n" pass; "1.00", "1.1", "yes" and an empty file do not. The reply names version
// 1.0 in every case.
TEST_F(SetupFiles, EulaAcceptanceNeedsExactlyVersionOne) {
  struct Case {
    const char* file;
    bool accepted;
  };
  const Case cases[] = {{nullptr, false}, {"1.0", true},  {"1.0\n", true}, {" 1.0 ", true},
                        {"1.00", false},  {"1.1", false}, {"yes", false},  {"", false}};
  for (const auto& c : cases) {
    fs::remove(su::eula_accepted_path());
    if (c.file) write(su::eula_accepted_path(), c.file);
    EXPECT_EQ(su::get_eula_status(), (Json{{"accepted", c.accepted}, {"version", "1.0"}}))
        << (c.file ? c.file : "none");
  }
  // With the whole data folder gone, accept_eula recreates it and writes "1.0" with no newline.
  fs::remove_all(data());
  EXPECT_TRUE(su::accept_eula());
  EXPECT_EQ(read(su::eula_accepted_path()), "1.0");
  EXPECT_TRUE(su::eula_accepted());
}

TEST_F(SetupFiles, InitialConfigMergesAndNeverThrowsAwayAnUnreadableFile) {
  auto home = base::agent_home_dir();
  std::string ws = home.generic_string() + "/workspace";
  // The existing config has a second agent, a custom model, port 19000, token "t" and a channel,
  // all of which the merge must handle.
  write(config(), R"({"agents": {"defaults": {"model": "m"},
                       "list": [{"id": "helper", "name": "h"}, {"id": "main", "name": "old", "x": 1}]},
                      "gateway": {"port": 19000, "auth": {"token": "t"}},
                      "channels": {"telegram": {"enabled": true}}})");
  ASSERT_TRUE(su::write_initial_agent_config(app_));
  auto doc = read_json(config());
  // The gateway section is rebuilt on port 18789, loopback, local mode and token auth. The
  // existing token "t" is kept, while port 19000 is replaced.
  EXPECT_EQ(doc["gateway"], (Json{{"auth", {{"mode", "token"}, {"token", "t"}}},
                                  {"bind", "loopback"},
                                  {"mode", "local"},
                                  {"port", 18789}}));
  EXPECT_EQ(doc["agents"]["defaults"], (Json{{"model", "m"}}));
  // The main agent's name is reset to "main" and it gains agentDir and workspace under the agent
  // home, keeping its extra key x. The helper agent is left as it was.
  EXPECT_EQ(doc["agents"]["list"],
            Json::parse(R"([{"id": "helper", "name": "h"}, {"agentDir": ")" +
                        home.generic_string() + R"(/state/agents/main/agent", "id": "main",
                        "name": "main", "workspace": ")" +
                        ws + R"(", "x": 1}])"));
  EXPECT_EQ(doc["channels"]["telegram"]["enabled"], true);
  EXPECT_EQ(doc["meta"]["lastTouchedVersion"], "unknown");
  // The main agent's sessions folder is created as well.
  EXPECT_TRUE(fs::is_directory(home / "state/agents/main/agent/sessions"));
  EXPECT_TRUE(
      shell_.saw("setup-log",
                 Json{{"step", "configure"}, {"level", "info"}, {"message", "Workspace: " + ws}}));

  // A gateway value that is not an object is left as the user wrote it.
  write(config(), R"({"gateway": "custom"})");
  ASSERT_TRUE(su::write_initial_agent_config(app_));
  EXPECT_EQ(read_json(config())["gateway"], "custom");

  struct Bad {
    const char* text;
    const char* error;
  };
  // A non-object or unparsable config fails the call with the reason, and the file stays byte for
  // byte as it was.
  for (const Bad& bad :
       {Bad{"[1]", "config is not an object"}, Bad{"{\"a\": 1,", "could not be read"},
        Bad{"null", "config is not an object"}}) {
    write(config(), bad.text);
    auto r = su::write_initial_agent_config(app_);
    ASSERT_FALSE(r) << bad.text;
    EXPECT_NE(r.error().message.find(bad.error), std::string::npos) << r.error().message;
    EXPECT_EQ(read(config()), bad.text);
  }
}

// Without its own token every client is refused; the plugin token must not serve as one.
TEST_F(SetupFiles, InitialConfigGivesTheGatewayItsOwnToken) {
  // The app's own config holds an admin and a plugin token, so the gateway token can be checked to
  // differ from both.
  write(data() / "config.json",
        R"({"port": 7600, "token": "admin-tok", "plugin_token": "plugin-tok"})");
  struct Case {
    const char* config;
    const char* kept;  // nullptr: a fresh token is expected
  };
  // Missing auth, mode none, an empty token and the plugin's token each get a fresh token; only a
  // user's own non-empty token is kept.
  const Case cases[] = {
      {nullptr, nullptr},
      {R"({"gateway": {"auth": {"mode": "none"}}})", nullptr},
      {R"({"gateway": {"auth": {"token": ""}}})", nullptr},
      {R"({"gateway": {"auth": {"token": "plugin-tok"}}})", nullptr},
      {R"({"gateway": {"auth": {"token": "users-own"}}})", "users-own"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no config");
    fs::remove(config());
    if (c.config) write(config(), c.config);
    ASSERT_TRUE(su::write_initial_agent_config(app_));
    auto auth = read_json(config())["gateway"]["auth"];
    EXPECT_EQ(auth["mode"], "token");
    ASSERT_TRUE(auth["token"].is_string());
    auto token = auth["token"].get<std::string>();
    if (c.kept) {
      EXPECT_EQ(token, c.kept);
      continue;
    }
    EXPECT_GE(token.size(), 32u);
    EXPECT_NE(token, "plugin-tok");
    EXPECT_NE(token, "admin-tok");
    // seen collects every fresh token; inserting one already there means a token was reused
    // between calls.
    EXPECT_TRUE(seen.insert(token).second) << "each new token is fresh";
  }
}

TEST_F(SetupFiles, PluginRegistrationKeepsOtherPluginsButSearchesOnlyItsFolder) {
  write(config(), R"({"plugins": {"allow": ["telegram", "memory-core"],
                                  "entries": {"telegram": {"enabled": true, "config": {"a": 1}},
                                              "dravimor-velmoran": {"enabled": false, "config": {"endpoint": "x", "junk": 1}}},
                                  "load": {"paths": ["/opt/other"]}},
                      "tools": {"x": 1}})");
  base::VelmoranConnection connection{"http://127.0.0.1:7777", "secret"};
  ASSERT_TRUE(base::write_plugin_config_entry(app_, connection));
  auto doc = read_json(config());
  auto ext = base::plugin_extension_dir().generic_string();
  // The user's allow list keeps its ids and gains dravimor-velmoran and the other ids shown.
  EXPECT_EQ(doc["plugins"]["allow"], (Json{"dravimor-velmoran", "device-pair", "memory-core",
                                           "phone-control", "talk-voice", "telegram"}));
  EXPECT_EQ(doc["plugins"]["entries"]["telegram"],
            (Json{{"config", {{"a", 1}}}, {"enabled", true}}));
  // The plugin's own entry is rebuilt as enabled, with the connection's endpoint and failClosed
  // true; stale keys like junk are dropped.
  EXPECT_EQ(doc["plugins"]["entries"]["dravimor-velmoran"],
            (Json{{"config", {{"endpoint", "http://127.0.0.1:7777"}, {"failClosed", true}}},
                  {"enabled", true}}));
  // Only the staged plugin's folder is searched: the first folder seen for an id wins.
  EXPECT_EQ(doc["plugins"]["load"]["paths"], (Json{ext}));
  EXPECT_EQ(doc["tools"], (Json{{"x", 1}}));
  // The connection's secret is never written into the agent config.
  EXPECT_EQ(read(config()).find("secret"), std::string::npos) << "no admin token in the agent";

  // A configuration that cannot be read is never replaced by {plugins, meta}.
  for (const std::string& bad : {std::string("{broken"), std::string("{\"a\": \"\xff\xfe\"}")}) {
    write(config(), bad);
    auto r = base::write_plugin_config_entry(app_, connection);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("left untouched"), std::string::npos) << r.error().message;
    EXPECT_EQ(read(config()), bad);
  }
  fs::remove(config());
  // A folder at the config path makes the read fail, and the folder is left in place, not replaced
  // by a file.
  fs::create_directories(config());  // unreadable as a file
  EXPECT_FALSE(base::write_plugin_config_entry(app_, connection));
  EXPECT_TRUE(fs::is_directory(config()));
  fs::remove(config());
}

TEST_F(SetupFiles, MarkersAreWrittenOnceAndNeverIntoMissingFolders) {
  auto dir = home_.root() / "owned";
  fs::create_directories(dir);
  su::mark_velmoran_owned(dir);
  auto first = read(dir / ".velmoran-owned");
  // The marker starts with its header line and then a created_at line.
  EXPECT_EQ(first.rfind("Velmoran-owned directory\ncreated_at=", 0), 0u);
  // The timestamp ends in +00:00, and the app version 0.1.349 follows it.
  EXPECT_NE(first.find("+00:00\nversion=0.1.349\n"), std::string::npos);
  // An existing marker is never overwritten, whatever it holds.
  write(dir / ".velmoran-owned", "kept");
  su::mark_velmoran_owned(dir);
  EXPECT_EQ(read(dir / ".velmoran-owned"), "kept");
  // Marking a folder that does not exist writes nothing and does not create it.
  su::mark_velmoran_owned(home_.root() / "missing");
  EXPECT_FALSE(fs::exists(home_.root() / "missing"));
}

TEST_F(SetupFiles, InstallRecordNamesTheManagedCli) {
  su::write_install_record();
  auto record = read_json(su::install_record_path());
  EXPECT_EQ(record["installedByVelmoran"], true);
  EXPECT_EQ(record["appVersion"], "0.1.349");
  EXPECT_EQ(record["dravimor"]["version"], "unknown");
  EXPECT_EQ(record["dravimor"]["cliDir"], su::managed_cli_dir().string());
  // createdAt must parse as an RFC 3339 timestamp.
  EXPECT_TRUE(common::parse_rfc3339(record["createdAt"].get<std::string>()));
}

// Staging ends with exactly the shipped files, and notices changed content at the same version.
TEST_F(SetupFiles, StagingFollowsTheShippedFilesByDigest) {
  auto source = base::shipped_plugin_dir();
  ASSERT_TRUE(source);
  auto ext = base::plugin_extension_dir();
  // Staging copies the shipped plugin into the extension folder. Its package.json takes the app
  // version 0.1.349 and the manifest drops uiHints.
  base::ensure_plugin_staged(app_);
  ASSERT_TRUE(fs::exists(ext / "dist/index.js"));
  EXPECT_EQ(read_json(ext / "package.json")["version"], "0.1.349");
  EXPECT_FALSE(read_json(ext / "dravimor.plugin.json").contains("uiHints"));
  // tree_digests pairs each relative file name with its content digest, so equal results mean the
  // same files with the same bytes.
  auto shipped = base::tree_digests(*source / "dist");
  auto staged = base::tree_digests(ext / "dist");
  EXPECT_EQ(staged, shipped);
  // Only what ships: not the source tree's tests or lockfile.
  for (const char* name : {"test", "package-lock.json"}) {
    EXPECT_FALSE(fs::exists(ext / name)) << name;
  }

  // Same version, different bytes and a stray file: both mended.
  write(ext / "dist/index.js", "export function register() {}\n");
  write(ext / "dist/stale.js", "old");
  write(ext / "index.ts", "user's own\n");
  base::ensure_plugin_staged(app_);
  EXPECT_EQ(base::tree_digests(ext / "dist"), shipped);
  EXPECT_FALSE(fs::exists(ext / "dist/stale.js"));
  EXPECT_EQ(read(ext / "index.ts"), "user's own\n");

  // In step: nothing is rewritten.
  auto before = fs::last_write_time(ext / "package.json");
  base::ensure_plugin_staged(app_);
  EXPECT_EQ(fs::last_write_time(ext / "package.json"), before);
}

TEST_F(SetupFiles, CopySkipsModulesAndHiddenNamesAtAnyDepth) {
  auto from = home_.root() / "from";
  for (const char* f : {"a.js", "sub/b.js", "sub/node_modules/x.js", ".git/c", "sub/.hidden",
                        "node_modules/y.js"}) {
    write(from / f, f);
  }
  auto to = home_.root() / "to";
  ASSERT_TRUE(base::copy_dir_recursive(from, to));
  auto copied = base::tree_digests(to);
  std::vector<std::string> names;
  for (const auto& [name, digest] : copied) names.push_back(name);
  // Of six files, only a.js and sub/b.js survive; every node_modules folder and every name
  // starting with a dot is skipped at any depth.
  EXPECT_EQ(names, (std::vector<std::string>{"a.js", "sub/b.js"}));
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    EXPECT_EQ(entry.path().filename().string().find("node_modules"), std::string::npos);
  }
}

// A Node.js reachable only through a version-manager folder under home must be found by every
// lookup: locate_node, node_version, locate_npm, the child environment and the process PATH.
TEST_F(SetupFiles, NodeFoundOnlyOutsidePathCountsEverywhere) {
  auto bin = home_.root() / ".nvm/versions/node/v20.0.0/bin";
  fs::create_directories(bin);
  // The Node.js the tests run with: a machine's /usr/bin/node may be older than the one needed.
  auto real_node = platform::find_all_on_path("node");
  if (real_node.empty()) GTEST_SKIP() << "no node on PATH";
  // The link points at the real binary, so node_version can really run it.
  fs::create_symlink(fs::canonical(real_node.front()), bin / "node");
  // npm only needs to exist and be executable here; it is never run.
  write(bin / "npm", "#!/bin/sh\n");
  ::chmod((bin / "npm").c_str(), 0755);
  auto empty = home_.root() / "empty-path";
  fs::create_directories(empty);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", empty.c_str(), 1);
  // Even with an empty PATH, the default search list includes the version manager's bin folder.
  auto defaults = su::node_search_dirs();
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), bin), defaults.end());
  // A machine whose only Node.js is the version manager's.
  su::set_node_search_dirs_for_tests(std::vector<fs::path>{home_.root() / "nothing", bin});
  EXPECT_EQ(su::locate_node(), bin / "node");
  EXPECT_TRUE(su::node_version());
  EXPECT_EQ(su::locate_npm(), bin / "npm");
  // Children get the found bin folder put in front of the current PATH.
  EXPECT_EQ(su::node_child_env().front().second, bin.string() + ":" + empty.string());
  // Later children (the agent CLI's "env node" shim) find the same node.
  su::refresh_node_path();
  EXPECT_EQ(std::string(std::getenv("PATH")), bin.string() + ":" + empty.string());
  // A second refresh does not add the folder again.
  su::refresh_node_path();
  EXPECT_EQ(std::string(std::getenv("PATH")), bin.string() + ":" + empty.string());

  ::setenv("PATH", empty.c_str(), 1);
  su::set_node_search_dirs_for_tests(std::vector<fs::path>{home_.root() / "nothing"});
  EXPECT_FALSE(su::locate_node());
  EXPECT_FALSE(su::node_version());
  // With no node found, locate_npm falls back to the bare name "npm", leaving the lookup to PATH.
  EXPECT_EQ(su::locate_npm(), fs::path("npm"));
  su::set_node_search_dirs_for_tests(std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

// Version folders compare by number (as text v8 would beat v20), and a Node.js older than the
// agent platform needs does not count as installed.
TEST_F(SetupFiles, NewestNodeByNumberAndOnlyARecentOne) {
  auto versions = home_.root() / ".nvm/versions/node";
  // Each fake node only prints its version, which is all the version checks read.
  auto fake_node = [&](const char* folder, const char* prints) {
    auto bin = versions / folder / "bin";
    fs::create_directories(bin);
    write(bin / "node", std::string("#!/bin/sh\necho ") + prints + "\n");
    ::chmod((bin / "node").c_str(), 0755);
    return bin;
  };
  // As text these sort v20, v8, v9; by number they sort v8, v9, v20.
  auto v8 = fake_node("v8.17.0", "v8.17.0");
  auto v20 = fake_node("v20.11.1", "v20.11.1");
  auto v9 = fake_node("v9.1.0", "v9.1.0");
  auto dirs = su::node_search_dirs();
  auto at = [&](const fs::path& p) {
    return std::find(dirs.begin(), dirs.end(), p) - dirs.begin();
  };
  // The search list puts the newest version first by number: v20, then v9, then v8.
  EXPECT_LT(at(v20), at(v9));
  EXPECT_LT(at(v9), at(v8));

  auto empty = home_.root() / "empty-path";
  fs::create_directories(empty);
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.c_str(), 1);
  struct Case {
    fs::path bin;
    std::optional<int> major;
    bool usable;
  };
  // With each folder alone, installed_node_major reads the major from the printed version.
  // node_version counts only 20 as usable, and 8 and 9 are refused.
  for (const Case& c : {Case{v20, 20, true}, Case{v8, 8, false}, Case{v9, 9, false}}) {
    su::set_node_search_dirs_for_tests(std::vector<fs::path>{c.bin});
    EXPECT_EQ(su::installed_node_major(), c.major) << c.bin;
    EXPECT_EQ(su::node_version(), c.usable) << c.bin;
  }
  su::set_node_search_dirs_for_tests(std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

// stdout lines are logged as info and stderr as warn, trimmed of surrounding spaces. With exit 1
// the stderr line is logged as error and the result names the program and code. A --token= value
// is redacted, and no output means no log line.
TEST_F(SetupFiles, SetupCommandShowsItsOutputAndNamesItsFailure) {
  struct Case {
    std::string script;
    std::vector<Json> logs;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"echo ' out '; echo warned >&2",
       {Json{{"level", "info"}, {"message", "out"}},
        Json{{"level", "warn"}, {"message", "warned"}}},
       ""},
      {"echo bad >&2; exit 1",
       {Json{{"level", "error"}, {"message", "bad"}}},
       "`sh` exited with code 1"},
      {"echo --token=abcdef123; exit 0",
       {Json{{"level", "info"}, {"message", "--token=[REDACTED]"}}},
       ""},
      {"exit 0", {}, ""},
  };
  for (const auto& c : cases) {
    shell_.clear();
    auto r = su::run_setup_command(app_, "node", "sh", {"-c", c.script});
    // A success is compared as an empty error text, so one check covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.script;
    std::vector<Json> logs;
    for (const auto& [name, payload] : shell_.events()) {
      if (name == "setup-log") {
        EXPECT_EQ(payload["step"], "node");
        logs.push_back(Json{{"level", payload["level"]}, {"message", payload["message"]}});
      }
    }
    EXPECT_EQ(logs, c.logs) << c.script;
  }
  // A program that cannot be started fails with "running `<program>`".
  auto missing = su::run_setup_command(app_, "node", "/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "running `/no/such/program`");
}

// Builds an old installation with importable and excluded files, links leading outside it, and one
// link staying inside, plus a file outside to be protected.
class LegacyImport : public SetupFiles {
 protected:
  void SetUp() override {
    root_ = home_.root() / ".dravimor";
    for (const char* f :
         {"workspace/SOUL.md", "SOUL.md", "USER.md", "soul.md", "memory/2024/notes.md",
          "memory/.hidden.md", "docs/logs/a.md", "docs/guide.pdf", "prompts/node_modules/x",
          "state/gateway/tokens.json", "notes"}) {
      write(root_ / f, std::string("content of ") + f);
    }
    write(home_.root() / "outside/secret.md", "not yours");
    // Links out of the root, to a file and to a folder; neither may be followed.
    fs::create_symlink(home_.root() / "outside/secret.md", root_ / "docs/linked.md");
    fs::create_symlink(home_.root() / "outside", root_ / "memory/linkdir");
    // A link that stays inside the root, to USER.md.
    fs::create_symlink(root_ / "USER.md", root_ / "docs/inside.md");
  }
  fs::path workspace() const { return base::agent_home_dir() / "workspace"; }
  fs::path root_;
};

TEST_F(LegacyImport, ScanListsOnlyTheUsersFilesAndStaysInsideTheRoot) {
  auto report = su::scan_legacy_dravimor();
  ASSERT_EQ(report["found"], true);
  ASSERT_EQ(report["roots"].size(), 1u);
  const auto& r = report["roots"][0];
  std::vector<std::string> rel;
  for (const auto& f : r["files"]) rel.push_back(f["relative_path"]);
  EXPECT_EQ(rel, (std::vector<std::string>{"SOUL.md", "USER.md", "docs/guide.pdf", "docs/inside.md",
                                           "memory/2024/notes.md"}));
  // workspace/SOUL.md is listed under the name SOUL.md; the root's own SOUL.md and soul.md are
  // among the seven skipped.
  EXPECT_EQ(r["files"][0]["absolute_path"], (root_ / "workspace/SOUL.md").string());
  EXPECT_EQ(r["files"][0]["size"], std::string("content of workspace/SOUL.md").size());
  EXPECT_EQ(r["importable_count"], 5);
  EXPECT_EQ(report["total_importable"], 5);
  // 11 files plus the link that stays inside; the links out are not counted.
  EXPECT_EQ(r["skipped_count"], 7);

  // With the root gone, the scan reports nothing found and zero totals.
  fs::remove_all(root_);
  EXPECT_EQ(su::scan_legacy_dravimor(), (Json{{"found", false},
                                              {"roots", Json::array()},
                                              {"total_importable", 0},
                                              {"total_skipped", 0}}));
}

TEST_F(LegacyImport, ImportHonoursTheConflictModes) {
  // replace writes all five importable files into the workspace; the link out, docs/linked.md, is
  // not among them.
  auto first = su::import_legacy_dravimor(root_.string(), "replace");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["success"], true);
  EXPECT_EQ((*first)["imported"].size(), 5u);
  EXPECT_EQ(read(workspace() / "SOUL.md"), "content of workspace/SOUL.md");
  EXPECT_FALSE(fs::exists(workspace() / "docs/linked.md"));

  // With every file already present, skip imports nothing and reports all five as skipped, still a
  // success.
  auto skip = su::import_legacy_dravimor(root_.string(), "skip");
  ASSERT_TRUE(skip);
  EXPECT_EQ((*skip)["skipped"].size(), 5u);
  EXPECT_EQ((*skip)["imported"].size(), 0u);
  EXPECT_EQ((*skip)["success"], true);

  write(workspace() / "SOUL.md", "edited in the workspace");
  // keep_backup moves the workspace's edited SOUL.md to SOUL.md.legacy-bak before writing the
  // imported one.
  auto backup = su::import_legacy_dravimor(root_.string(), "keep_backup");
  ASSERT_TRUE(backup);
  EXPECT_EQ(read(workspace() / "SOUL.md.legacy-bak"), "edited in the workspace");
  EXPECT_EQ(read(workspace() / "SOUL.md"), "content of workspace/SOUL.md");

  // A workspace folder that is a link out of the workspace is not written through.
  fs::remove_all(workspace() / "memory");
  fs::create_directories(home_.root() / "elsewhere");
  fs::create_symlink(home_.root() / "elsewhere", workspace() / "memory");
  auto blocked = su::import_legacy_dravimor(root_.string(), "replace");
  ASSERT_TRUE(blocked);
  // The one file under memory fails with its error named; success turns false, but the call itself
  // still succeeds.
  EXPECT_EQ((*blocked)["success"], false);
  EXPECT_EQ((*blocked)["errors"], (Json{"memory/2024/notes.md: blocked (escapes workspace)"}));
  EXPECT_FALSE(fs::exists(home_.root() / "elsewhere/2024/notes.md"));

  // The workspace itself a link to the user's folder: the import is refused, naming it.
  fs::remove_all(workspace());
  fs::create_symlink(home_.root() / "elsewhere", workspace());
  auto refused = su::import_legacy_dravimor(root_.string(), "replace");
  ASSERT_FALSE(refused);
  EXPECT_NE(common::chained_text(refused.error()).find(workspace().string() + " is a link"),
            std::string::npos)
      << common::chained_text(refused.error());
  // Nothing landed in the folder the workspace link points to.
  EXPECT_TRUE(fs::is_empty(home_.root() / "elsewhere"));
}

// What a hostile agent could plant in the old folders or the workspace.
TEST_F(LegacyImport, PlantedLinksAndHugeFilesAreNotImported) {
  // A link inside the root to what the exclusions keep out.
  fs::create_symlink(root_ / "state/gateway/tokens.json", root_ / "MEMORY.md");
  // A link with a markdown-like name leading to a logs folder.
  fs::create_symlink(root_ / "logs", root_ / "docs/logs-link.md");
  write(root_ / "logs/app.log", "log");
  // A file above the size cap.
  write(root_ / "docs/huge.md", std::string(10u * 1024 * 1024 + 1, 'x'));
  // The listing stays the same five files as without the planted links and the huge file.
  auto listing = su::legacy_listing(root_);
  std::vector<std::string> rel;
  for (const auto& e : listing) rel.push_back(e.relative_path);
  EXPECT_EQ(rel, (std::vector<std::string>{"SOUL.md", "USER.md", "docs/guide.pdf", "docs/inside.md",
                                           "memory/2024/notes.md"}));

  // A hard link planted in the workspace: "replace" must not write through it.
  write(home_.root() / "outside/victim.txt", "the user's own file");
  fs::create_directories(workspace());
  fs::create_hard_link(home_.root() / "outside/victim.txt", workspace() / "SOUL.md");
  auto done = su::import_legacy_dravimor(root_.string(), "replace");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["success"], true);
  // The victim keeps its content, so replace wrote a new file instead of writing through the
  // existing hard link.
  EXPECT_EQ(read(home_.root() / "outside/victim.txt"), "the user's own file");
  EXPECT_EQ(read(workspace() / "SOUL.md"), "content of workspace/SOUL.md");
  EXPECT_FALSE(fs::exists(workspace() / "MEMORY.md"));
  // No file ending in .legacy-import is left anywhere in the workspace.
  for (const auto& e : fs::recursive_directory_iterator(workspace())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".legacy-import")) << e.path();
  }
}

// The agent swaps a folder of the old installation and a link to a folder of secrets, over
// and over, while the import runs: nothing of the secrets is ever copied.
TEST_F(LegacyImport, ASwapOfAFolderAndALinkNeverCopiesWhatLiesOutside) {
  write(home_.root() / "secrets/2024/notes.md", "SECRET service config");
  fs::create_directory_symlink(home_.root() / "secrets", root_ / "swap");
  std::atomic<bool> stop{false};
  // Swaps memory and the swap link atomically with RENAME_EXCHANGE in a loop, so at any moment
  // memory may be the link to the secrets.
  std::thread agent([&] {
    const auto a = root_ / "memory", b = root_ / "swap";
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  // Forty imports race the swapping. Their results are ignored; only what lands in the workspace
  // matters.
  for (int i = 0; i < 40; ++i) (void)su::import_legacy_dravimor(root_.string(), "replace");
  stop = true;
  agent.join();
  std::error_code ec;
  // Walking with an error code means a folder or link changing mid-walk ends the walk instead of
  // throwing.
  for (auto it = fs::recursive_directory_iterator(workspace(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      EXPECT_NE(read(it->path()), "SECRET service config") << it->path();
    }
  }
}

TEST_F(LegacyImport, ImportRefusesMissingAndEmptyRoots) {
  auto missing = su::import_legacy_dravimor((home_.root() / "nope").string(), "replace");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Legacy root not found: " + (home_.root() / "nope").string());
  auto empty = home_.root() / ".dravimor-dev";
  write(empty / "state/x.json", "{}");
  // Only excluded content, state and node_modules, so there is nothing to import.
  write(empty / "node_modules/y/z.js", "");
  auto none = su::import_legacy_dravimor(empty.string(), "replace");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No importable files found in this legacy installation.");
  // Any other folder, however importable its files look, is not a root the scan found.
  auto elsewhere = home_.root() / "Documents" / "notes";
  write(elsewhere / "SOUL.md", "private");
  auto other = su::import_legacy_dravimor(elsewhere.string(), "replace");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "Not a legacy installation found by the scan: " + elsewhere.string());
  EXPECT_FALSE(fs::exists(workspace() / "SOUL.md"));
  // The scanned root through a link is the same root.
  fs::create_symlink(root_, home_.root() / "via-link");
  // The link resolves to the scanned root, so the import is accepted.
  EXPECT_TRUE(su::import_legacy_dravimor((home_.root() / "via-link").string(), "skip"));
}

}  // namespace
