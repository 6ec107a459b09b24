// What an agent holding the plugin token, or any local process, can try against the real
// service: one row per attack, each against a fresh service.
#include <curl/curl.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_process.h"

namespace velmoran::service::testing {
namespace {

using common::Json;
using namespace std::chrono_literals;

HttpResult authorize(const ServiceProcess& s, const std::string& command) {
  Json body{{"action_type", "exec"}, {"tool_name", "exec"}, {"params", {{"command", command}}}};
  return s.request("POST", "/api/authorize", s.plugin_token(), common::to_compact(body),
                   {"Content-Type: application/json"});
}

std::string decision_of(const HttpResult& r) {
  auto j = r.json();
  return j.is_object() && j["decision"].is_string() ? j["decision"].get<std::string>()
                                                    : "status " + std::to_string(r.status);
}

Json rule(const std::string& id, const std::string& effect, const std::string& cmd_pattern,
          int precedence) {
  return Json{{"id", id},
              {"enabled", true},
              {"effect", effect},
              {"action_type", "exec"},
              {"subject", "*"},
              {"target_spec", {{"cmd_pattern", cmd_pattern}}},
              {"scope", Json::object()},
              {"precedence", precedence},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"}};
}

HttpResult import_rules(const ServiceProcess& s, const Json& rules) {
  return s.post_json("/api/policies/import", common::to_compact(Json{{"rules", rules}}));
}

bool output_contains(const ServiceProcess& s, const std::string& needle) {
  for (int i = 0; i < 100; ++i) {
    if (s.output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Item 7: an import lands whole. The new policy denies the probe (deny outranks allow); a
// half-imported one (the allow alone) would let it through.
void import_is_atomic(ServiceProcess& s) {
  const std::string probe = "hostile-import-probe";
  ASSERT_NE(decision_of(authorize(s, probe)), "allow");
  ASSERT_EQ(import_rules(s, Json::array({rule("only-allow", "allow", probe, 100)})).status, 200);
  ASSERT_EQ(decision_of(authorize(s, probe)), "allow");  // the allow alone lets it through
  ASSERT_EQ(s.request("DELETE", "/api/rules/only-allow", s.token()).status, 200);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<bool> done{false};
  std::atomic<int> allowed{0}, answered{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < 4; ++i) {
    agents.emplace_back([&] {
      while (!done.load()) {
        auto d = decision_of(authorize(s, probe));
        if (d == "allow") ++allowed;
        if (d != "status 0") ++answered;
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    std::string allow_id = "allow-" + std::to_string(round);
    std::string deny_id = "deny-" + std::to_string(round);
    EXPECT_EQ(import_rules(s, Json::array({rule(allow_id, "allow", probe, 100),
                                           rule(deny_id, "deny", probe, 900)}))
                  .body,
              R"({"imported":2,"ok":true})");
    // The allow goes first, so the deny covers every moment it exists.
    s.request("DELETE", "/api/rules/" + allow_id, s.token());
    s.request("DELETE", "/api/rules/" + deny_id, s.token());
  }
  done = true;
  for (auto& t : agents) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(allowed.load(), 0);
}

// Item 8: a client that never finishes its header is dropped.
void slow_header_is_dropped(ServiceProcess& s) {
  RawStream silent(s.port(), "");
  RawStream partial(s.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(silent.read_to_close(10s));
  EXPECT_TRUE(partial.read_to_close(10s));
  EXPECT_EQ(partial.received(), "");
}

// Item 8: an idle keep-alive connection is closed; an event stream is not.
void idle_connection_is_closed_streams_stay(ServiceProcess& s) {
  RawStream kept(s.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(kept.read_until("}", 5s));
  EXPECT_TRUE(kept.read_to_close(10s));

  RawStream events(s.port(), get_request_text("/api/events", s.token()));
  ASSERT_TRUE(events.read_until("\r\n\r\n", 5s));
  EXPECT_FALSE(events.read_to_close(1500ms));  // several idle time-outs long
  EXPECT_NE(events.received().find(":\n\n"), std::string::npos);
}

// Item 8: more idle sockets than the descriptor limit allows do not stop a decision.
void idle_sockets_at_descriptor_limit(ServiceProcess& s) {
  std::vector<RawStream> idle;
  for (int i = 0; i < 300; ++i) idle.emplace_back(s.port(), "");
  auto r = authorize(s, "hostile-fd-probe");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["decision"].is_string()) << r.body;
}

// Item 8: event streams never idle, so they may not take every connection: past their share
// they are refused, and decisions and the admin calls keep their room, on the refused
// connection and on new ones.
void busy_streams_leave_room_for_decisions(ServiceProcess& s) {
  std::vector<RawStream> streams;
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    streams.emplace_back(s.port(), get_request_text("/api/events", s.token()));
    ASSERT_TRUE(streams.back().read_until("\r\n\r\n", 10s)) << "stream " << i;
    refused = streams.back().received().starts_with("HTTP/1.1 503");
  }
  ASSERT_TRUE(refused) << "no stream was refused";
  RawStream& refusal = streams.back();
  ASSERT_TRUE(refusal.read_until("for this token", 10s));  // the whole refusal
  refusal.forget_received();
  refusal.send(get_request_text("/api/rules", s.token()));
  EXPECT_TRUE(refusal.read_until("\r\n\r\n", 10s));
  EXPECT_TRUE(refusal.received().starts_with("HTTP/1.1 200")) << refusal.received();
  refusal.forget_received();
  const std::string body = R"({"action_type":"exec","tool_name":"exec","params":{}})";
  refusal.send("POST /api/authorize HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               s.plugin_token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(refusal.read_until("\"log_id\"", 10s)) << refusal.received();
  // A new connection still gets its decision and the status.
  auto r = authorize(s, "hostile-reserve-probe");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(s.get("/api/status").status, 200);
}

// Item 8: when every connection is busy (bodies that never finish arriving), the last ones
// still take decisions, and only decisions.
void busy_bodies_leave_the_reserve_for_decisions(ServiceProcess& s) {
  std::vector<RawStream> busy;
  const std::string partial =
      "POST /api/rules HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + s.token() +
      "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  std::optional<std::size_t> reserve_at;
  for (std::size_t i = 0; i < 300 && !reserve_at; ++i) {
    busy.emplace_back(s.port(), get_request_text("/api/rules", s.token()));
    ASSERT_TRUE(busy.back().read_until("\r\n\r\n", 10s)) << "connection " << i;
    if (busy.back().received().starts_with("HTTP/1.1 503")) {
      reserve_at = i;
      break;
    }
    busy.back().forget_received();
    busy.back().send(partial);  // busy from now on: its body never completes
  }
  ASSERT_TRUE(reserve_at) << "no connection was held to the reserve";
  RawStream& reserve = busy.back();
  ASSERT_TRUE(reserve.read_until("connections", 10s));  // the whole refusal
  reserve.forget_received();
  const std::string body = R"({"action_type":"exec","tool_name":"exec","params":{}})";
  reserve.send("POST /api/authorize HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               s.plugin_token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(reserve.read_until("\"log_id\"", 10s)) << reserve.received();
}

// Item 9: a huge request is judged whole but stored bounded and marked, in the audit log and
// in the prompt; the chain still checks.
void stored_request_is_bounded(ServiceProcess& s) {
  ASSERT_EQ(import_rules(s, Json::array({rule("ask-echo", "prompt", "echo *", 900),
                                         rule("deny-tail", "deny", "*forbidden-tail", 950)}))
                .status,
            200);
  const std::string filler(1536 * 1024, 'A');
  EXPECT_EQ(decision_of(authorize(s, "echo " + filler + " forbidden-tail")), "deny");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decision_of(authorize(s, "echo " + filler)), "prompt");

  auto audit = s.get("/api/audit?limit=5000");
  ASSERT_EQ(audit.status, 200);
  EXPECT_LT(audit.body.size(), 4u * 32 * 1024);
  EXPECT_EQ(audit.json()["chain_integrity_ok"], true);
  for (const auto& entry : audit.json()["entries"]) {
    EXPECT_NE(entry["request"].dump().find("truncated"), std::string::npos);
  }
  auto pending = s.get("/api/prompts/pending");
  ASSERT_EQ(pending.status, 200);
  EXPECT_LT(pending.body.size(), 3u * 32 * 1024);
  for (const auto& prompt : pending.json()["prompts"]) {
    EXPECT_NE(prompt["request"]["params"].dump().find("truncated"), std::string::npos);
  }
}

// Item 10: secrets inside a command never reach the store, but the decision sees them.
void stored_request_is_redacted(ServiceProcess& s) {
  ASSERT_EQ(import_rules(s, Json::array({rule("ask-deploy", "prompt", "deploy *", 900),
                                         rule("deny-leaked", "deny", "*SECRET-VALUE-123*", 950)}))
                .status,
            200);
  EXPECT_EQ(decision_of(authorize(s, "deploy --token SECRET-VALUE-123 now")), "deny");
  EXPECT_EQ(decision_of(authorize(s, "deploy --password=OTHER-SECRET-456 now")), "prompt");
  for (const auto& stored : {s.get("/api/audit").body, s.get("/api/prompts/pending").body}) {
    EXPECT_EQ(stored.find("SECRET-VALUE-123"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("OTHER-SECRET-456"), std::string::npos) << stored;
    EXPECT_NE(stored.find("[REDACTED]"), std::string::npos) << stored;
  }
}

// A start-up failure lists its causes, numbered.
void startup_error_numbers_causes(ServiceProcess& s) {
  std::filesystem::create_directories(s.data_dir());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(s.db_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIEW rules AS SELECT 1 AS id", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  s.start();
  EXPECT_EQ(s.wait_exit(15s), 1);
  EXPECT_NE(s.output().find("Error: initializing database\n\nCaused by:\n    0: running "
                            "migration 001\n    1: "),
            std::string::npos)
      << s.output();
}

// A directive names a target and everything beneath it.
void log_filter_matches_by_prefix(ServiceProcess& s) {
  EXPECT_EQ(s.get("/health").status, 200);
  EXPECT_TRUE(output_contains(s, "velmoran_service::http: started processing request"))
      << s.output();
}

// A time in a record that does not read is refused with the date parser's own words.
void invalid_time_reads_the_parser_message(ServiceProcess& s) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2026-01-01T00:00:00", "premature end of input"},
      {"2026-01-01T00:00:00Zx", "trailing input"},
      {"2026-01-01 00:00:00?", "input contains invalid characters"},
  };
  for (const auto& [time, message] : cases) {
    Json bad = rule("bad-time", "allow", "x", 1);
    bad["created_at"] = time;
    auto r = import_rules(s, Json::array({bad}));
    EXPECT_EQ(r.status, 422) << time;
    EXPECT_NE(r.body.find(message), std::string::npos) << time << ": " << r.body;
  }
}

struct Row {
  const char* name;
  std::map<std::string, std::string> env;
  std::function<void(ServiceProcess&)> attack;
  std::optional<int> descriptor_limit = std::nullopt;
  bool started = true;  // false: the row starts the service itself
};

const Row kRows[] = {
    {"PolicyImportIsAtomic", {}, import_is_atomic},
    {"SlowHeaderIsDropped", {{"VELMORAN_HEADER_TIMEOUT_MS", "300"}}, slow_header_is_dropped},
    {"IdleConnectionIsClosedStreamsStay",
     {{"VELMORAN_IDLE_TIMEOUT_MS", "300"}, {"VELMORAN_SSE_KEEPALIVE_MS", "100"}},
     idle_connection_is_closed_streams_stay},
    {"IdleSocketsAtDescriptorLimit", {}, idle_sockets_at_descriptor_limit, 256},
    {"BusyStreamsLeaveRoomForDecisions", {}, busy_streams_leave_room_for_decisions, 256},
    {"BusyBodiesLeaveTheReserveForDecisions", {}, busy_bodies_leave_the_reserve_for_decisions, 256},
    {"StoredRequestIsBounded", {}, stored_request_is_bounded},
    {"StoredRequestIsRedacted", {}, stored_request_is_redacted},
    {"StartupErrorNumbersCauses", {}, startup_error_numbers_causes, std::nullopt, false},
    {"LogFilterMatchesByPrefix",
     {{"VELMORAN_LOG", "velmoran_service=debug"}},
     log_filter_matches_by_prefix},
    {"InvalidTimeReadsTheParserMessage", {}, invalid_time_reads_the_parser_message},
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

class HostileAgent : public ::testing::TestWithParam<Row> {};

TEST_P(HostileAgent, IsHeldOff) {
  const Row& row = GetParam();
  ServiceProcess::Options options;
  options.env = row.env;
  options.descriptor_limit = row.descriptor_limit;
  options.wait_ready = row.started;
  ServiceProcess service(options);
  if (row.started) service.start();
  row.attack(service);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileAgent, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmoran::service::testing
