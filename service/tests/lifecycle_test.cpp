// Start-up, orderly stop and durability of the real service process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/fs.h"
#include "service_process.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace velmoran::service::testing {
namespace {

using namespace std::chrono_literals;

// Starts with no prepared config, so the service must write one itself; the checks fix that file's
// values, byte layout and permissions, and the two log lines printed on the way to ready.
TEST(ServiceLifecycle, FirstStartWritesAPrivateConfigAndTheDefaultRules) {
  ServiceProcess service;
  service.start();
  auto text = common::read_file(service.config_path());
  ASSERT_TRUE(text);
  auto config = common::parse_lenient(*text).value();
  EXPECT_EQ(config["port"], service.port());
  // Both tokens must be exactly 40 characters, and the next check requires them to differ, so the
  // plugin token can never stand in for the admin token.
  EXPECT_EQ(config["token"].get<std::string>().size(), 40u);
  EXPECT_EQ(config["plugin_token"].get<std::string>().size(), 40u);
  EXPECT_NE(config["token"], config["plugin_token"]);
  EXPECT_EQ(config["db_path"], service.db_path().string());
  EXPECT_EQ(config["prompt_timeout_secs"], 120);
  // Offset 4 is reached only by "{", a newline and a two-space indent, so "port" must be the first
  // key and the file must be pretty-printed rather than compact.
  EXPECT_EQ(text->find("\"port\""), 4u);  // key order, two-space indent
  // The file must end at the closing brace, with no trailing newline.
  EXPECT_NE(text->back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(service.config_path().c_str(), &st), 0);
  // The file holds both tokens, so only the owner may read or write it; any group or other
  // permission bit fails this check.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto log = service.output();
  EXPECT_NE(log.find("Created default workspace read/write rules at precedence 550"),
            std::string::npos);
  EXPECT_NE(log.find("Velmoran service ready. Token stored in config file."), std::string::npos);
}

// Each case makes start-up fail through a config body or an environment override, then expects
// exit code 1, every listed stderr fragment, and no ready line.
TEST(ServiceLifecycle, StartUpFailuresExitWithOne) {
  struct Case {
    const char* name;
    std::optional<std::string> config_text;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;  // pieces of stderr
  };
  const Case cases[] = {
      {"unparsable config",
       std::string("{\"port\": 70000}"),
       {},
       {"Error: loading Velmoran config", "Caused by:", "parsing config JSON",
        "port: invalid value: integer `70000`, expected u16 at line 1 column 14"}},
      {"byte-order mark",
       std::string("\xef\xbb\xbf{}"),
       {},
       {"Error: loading Velmoran config", "expected value at line 1 column 1"}},
      {"duplicate key",
       std::string("{\"port\": 1, \"port\": 2}"),
       {},
       {"Error: loading Velmoran config", "duplicate field `port`"}},
      {"empty db_path",
       std::string("{\"token\": \"abc\"}"),
       {},
       {"Error: loading Velmoran config", "db_path is empty"}},
      {"config in a missing folder",
       std::nullopt,
       {{"VELMORAN_CONFIG", "/nonexistent-dir-for-test/config.json"}},
       {"Error: loading Velmoran config",
        "writing config to /nonexistent-dir-for-test/config.json"}},
      {"store folder cannot be made",
       std::nullopt,
       {{"VELMORAN_DB_PATH", "/proc/velmoran-test/velmoran.db"}},
       {"Error: initializing database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess::Options options;
    options.config_text = c.config_text;
    options.env = c.env;
    // These processes never print the ready line, so waiting for it would only time out; wait_exit
    // collects the exit code instead.
    options.wait_ready = false;
    ServiceProcess service(options);
    service.start();
    EXPECT_EQ(service.wait_exit(30s), 1);
    auto out = service.output();
    // The whole output is printed for any missing fragment, so a failure shows what the service
    // actually wrote.
    for (const auto& piece : c.expected) EXPECT_NE(out.find(piece), std::string::npos) << out;
    EXPECT_EQ(out.find("Velmoran service ready"), std::string::npos);
  }
}

// Holds the service's port with a listening socket before start-up, so binding fails. The service
// must still exit with 1, and the default-rules log line must already be present, which shows the
// store is set up before the bind.
TEST(ServiceLifecycle, PortAlreadyTakenEndsAfterTheRepairs) {
  ServiceProcess::Options options;
  options.wait_ready = false;
  ServiceProcess service(options);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(service.port()));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  service.start();
  EXPECT_EQ(service.wait_exit(30s), 1);
  auto out = service.output();
  EXPECT_NE(out.find("Error: binding to 127.0.0.1:" + std::to_string(service.port())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Created default workspace read/write rules"), std::string::npos);
  // Closed only after the service has exited, so the port stays taken for the whole start-up.
  close(fd);
}

// Holds three connections open at once (an event stream, a long prompt wait and an idle keep-alive
// connection), sends SIGTERM, and expects all three to close, the wait to be answered with a
// timeout deny, and exit code 0.
TEST(ServiceLifecycle, SigtermEndsOpenStreamsAndWaitsThenExitsZero) {
  ServiceProcess service;
  service.start();
  {
    // Writes a prompt rule for exec straight into the store of the running service, so the
    // authorize call below yields a prompt_id instead of a decision. The block closes this handle
    // before any request is sent.
    auto db = core::open_database(service.db_path());
    ASSERT_TRUE(db);
    core::Rule rule;
    rule.id = "ask-exec";
    rule.effect = core::Effect::Prompt;
    rule.action_type = core::ActionType::Exec;
    rule.precedence = 900;
    rule.created_at = rule.updated_at = common::now_utc();
    ASSERT_TRUE(core::upsert_rule(*db, rule));
  }
  auto prompt = service.post_json(
      "/api/authorize", R"({"action_type":"exec","tool_name":"bash","params":{"command":"ls"}})");
  std::string id = prompt.json()["prompt_id"];
  RawStream events(service.port(), get_request_text("/api/events", service.token()));
  // Reading up to the blank line after the headers proves the stream's response head arrived
  // before the signal is sent.
  ASSERT_TRUE(events.read_until("\r\n\r\n", 5s));
  // A 300-second wait outlasts every 5-second read in this test, so it can end in time only
  // through shutdown.
  RawStream wait(service.port(), get_request_text("/api/prompts/" + id + "/wait?timeout_secs=300",
                                                  service.token()));
  // A raw HTTP/1.1 request keeps the connection alive after the health answer, leaving it idle;
  // the test then expects shutdown to close idle connections as well.
  RawStream idle(service.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read_until("\"ok\":true", 5s));
  std::this_thread::sleep_for(300ms);  // let the wait reach its handler before the signal
  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_TRUE(events.read_to_close(5s));
  EXPECT_TRUE(idle.read_to_close(5s));
  EXPECT_TRUE(wait.read_to_close(5s));
  // The pending wait must get a full timeout deny body, not just a dropped connection.
  EXPECT_NE(wait.received().find(R"({"decision":"deny","scope":"once","status":"timeout"})"),
            std::string::npos)
      << wait.received();
  auto out = service.output();
  // "stopped" is searched for only after the signal line, so the two log lines must appear in that
  // order.
  auto signal_at = out.find("Shutdown signal received");
  ASSERT_NE(signal_at, std::string::npos);
  EXPECT_NE(out.find("Velmoran service stopped.", signal_at), std::string::npos);
}

// Eight threads each send 25 authorize requests with the plugin token, 200 in all, and then the
// process gets SIGKILL. Every log_id returned with a 200 must be found in the store afterwards,
// and the audit chain must still verify, so a decision must be on disk before its answer is sent.
TEST(ServiceLifecycle, AnsweredDecisionsSurviveKillNine) {
  ServiceProcess service;
  service.start();
  std::vector<std::string> log_ids;
  std::mutex mutex;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = service.request(
            "POST", "/api/authorize", service.plugin_token(),
            common::to_compact(common::Json{{"action_type", "fs_read"},
                                            {"tool_name", "read"},
                                            {"correlation_id", std::to_string(t * 100 + i)},
                                            {"params", {{"path", "/etc/hosts"}}}}),
            {"Content-Type: application/json"});
        if (r.status == 200) {
          std::lock_guard lock(mutex);
          log_ids.push_back(r.json()["log_id"]);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  service.kill9();
  // Checked only after the kill: any request that did not get a 200 leaves fewer than 200 ids, and
  // the test fails here.
  ASSERT_EQ(log_ids.size(), 200u);
  // A fresh handle opened after the process is gone sees only what reached the database file.
  auto db = core::open_database(service.db_path());
  ASSERT_TRUE(db);
  auto entries = core::list_audit_entries(*db, -1, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(entries);
  std::set<std::string> stored;
  for (const auto& e : *entries) stored.insert(e.id);
  for (const auto& id : log_ids) EXPECT_EQ(stored.count(id), 1u) << id;
  // The entries written by eight concurrent clients must still form a chain that verifies as ok.
  auto chain = core::verify_audit_chain(*db);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->ok);
}

}  // namespace
}  // namespace velmoran::service::testing

namespace velmoran::service::testing {
namespace {

// After start-up, the store's folder is swapped for a plain file, so every later open of the
// database fails. Each listed GET and POST route must answer 500 with an error that starts "open
// db: ", authorize must answer 500 as well, and /health must still answer 200.
TEST(ServiceLifecycle, AStoreThatCannotBeOpenedAnswers500ButHealthStillAnswers) {
  TempDir store;
  auto db_dir = store.path() / "store";
  ServiceProcess::Options options;
  options.env["VELMORAN_DB_PATH"] = (db_dir / "velmoran.db").string();
  ServiceProcess service(options);
  service.start();
  // This first call shows the store worked before it was broken.
  ASSERT_EQ(service.get("/api/status").status, 200);
  // The store's folder turns into a plain file: nothing may keep writing to the old one.
  std::filesystem::remove_all(db_dir);
  std::ofstream(db_dir.string()) << "not a folder";
  const char* routes[] = {"/api/status",          "/api/prompts/pending", "/api/rules",
                          "/api/grants",          "/api/secrets",         "/api/audit",
                          "/api/killswitch",      "/api/online-mode",     "/api/velmoran-mode",
                          "/api/immutable-rules", "/api/policies/export"};
  for (const char* route : routes) {
    SCOPED_TRACE(route);
    auto r = service.get(route);
    EXPECT_EQ(r.status, 500);
    // rfind from position 0 returns 0 only when the message begins with "open db: ", so this is a
    // prefix test.
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind("open db: ", 0), 0u) << r.body;
  }
  const std::pair<const char*, const char*> posts[] = {
      {"/api/rules", R"({"effect":"allow","action_type":"exec"})"},
      {"/api/killswitch", R"({"enabled":true})"},
      {"/api/online-mode", R"({"mode":"everything"})"},
      {"/api/velmoran-mode", R"({"mode":"velmoran"})"},
      {"/api/inspect", R"({"action_type":"exec"})"},
      {"/api/policies/import", R"({"rules":[]})"},
      {"/api/presets/apply", R"({"preset":"safe"})"},
      {"/api/secrets", R"({"name":"n"})"},
  };
  for (const auto& [route, body] : posts) {
    SCOPED_TRACE(route);
    auto r = service.post_json(route, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind("open db: ", 0), 0u) << r.body;
  }
  auto authorize = service.post_json("/api/authorize",
                                     R"({"action_type":"fs_read","tool_name":"read","params":{}})");
  EXPECT_EQ(authorize.status, 500);
  EXPECT_EQ(service.request("GET", "/health").status, 200);
  auto out = service.output();
  // Each failure must also reach the service log, together with the "response failed" line.
  EXPECT_NE(out.find("velmoran_service::api: open db: "), std::string::npos) << out;
  EXPECT_NE(out.find("response failed"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::service::testing

namespace velmoran::service::testing {
namespace {

// Writes an agent config beforehand whose plugin entry is disabled and holds a stale token.
// Start-up must enable the entry, give it the plugin token (not the admin token), leave unrelated
// keys such as gateway.port as they were, and tighten the file to 0600.
TEST(ServiceLifecycle, StartUpGivesTheAgentPluginEntryThePluginToken) {
  ServiceProcess service;
  // The agent config's folder may not exist yet, so it is created before the file is written.
  std::filesystem::create_directories(service.agent_config_path().parent_path());
  std::ofstream(service.agent_config_path())
      << R"({"plugins":{"entries":{"dravimor-velmoran":{"enabled":false,"config":{"token":"old"}}}},"gateway":{"port":18789}})";
  service.start();
  auto tree = common::parse_lenient(*common::read_file(service.agent_config_path())).value();
  const auto& entry = tree["plugins"]["entries"]["dravimor-velmoran"];
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["config"]["token"], service.plugin_token());
  EXPECT_NE(entry["config"]["token"], service.token());  // the admin token stays in our file
  EXPECT_EQ(tree["gateway"]["port"], 18789);
  struct stat st {};
  ASSERT_EQ(stat(service.agent_config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(service.output().find("CONFIG PROTECTION: Repaired Dravimor config at"),
            std::string::npos);
}

}  // namespace
}  // namespace velmoran::service::testing
