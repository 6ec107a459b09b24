// The enforcement plugin's road over HTTP: authorize, events, waits, decisions, grants, expiry.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "service_process.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace velmoran::service::testing {
namespace {

using namespace std::chrono_literals;

// Writes a prompt-effect exec rule at precedence 900 with an empty target spec straight into the
// running service's database. The tests below rely on it to turn each exec authorize request into
// a prompt. It is written through the store rather than over HTTP, and it is not scoped to any
// path or command.
void add_prompt_rule(const std::filesystem::path& db_path) {
  auto db = core::open_database(db_path);
  // ASSERT_TRUE in a void helper returns only from this helper. The calling test keeps running, so
  // a failure here shows up later as an authorize answer that is not "prompt".
  ASSERT_TRUE(db) << db.error().message;
  core::Rule rule;
  rule.id = "ask-exec";
  rule.effect = core::Effect::Prompt;
  rule.action_type = core::ActionType::Exec;
  rule.precedence = 900;
  rule.created_at = rule.updated_at = common::now_utc();
  ASSERT_TRUE(core::upsert_rule(*db, rule));
}

// The command is always "echo hi". Only the tool name and correlation id vary, so a test can pick
// out its own grants (by tool_name) and its own audit entries (by correlation_id) among everything
// the service has stored.
std::string exec_body(const std::string& tool, const std::string& correlation) {
  return common::to_compact(common::Json{{"action_type", "exec"},
                                         {"tool_name", tool},
                                         {"correlation_id", correlation},
                                         {"params", {{"command", "echo hi"}}}});
}

// The service is held in a unique_ptr so each test can choose its options before starting it.
// start() must run before any other helper, because every helper dereferences service_.
class PromptFlow : public ::testing::Test {
 protected:
  void start() { start(ServiceProcess::Options()); }
  void start(ServiceProcess::Options options) {
    service_ = std::make_unique<ServiceProcess>(std::move(options));
    service_->start();
    // The rule is added after start because db_path belongs to the started process. Until it is
    // added, no prompt rule exists.
    add_prompt_rule(service_->db_path());
  }

  // Yields an empty string when the answer carries no string prompt_id, instead of letting get
  // throw on a null member. The EXPECTs above have already recorded the failure.
  std::string new_prompt(const std::string& tool, const std::string& correlation = "corr") {
    auto r = service_->request("POST", "/api/authorize", service_->plugin_token(),
                               exec_body(tool, correlation), {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["decision"], "prompt") << r.body;
    return j["prompt_id"].is_string() ? j["prompt_id"].get<std::string>() : std::string();
  }

  // Uses the desktop token and reads only through the end of the response headers. Callers can
  // then inspect the headers, and received() holds no events yet. Events published before this
  // call are never seen on this stream.
  RawStream open_events() {
    RawStream s(service_->port(), get_request_text("/api/events", service_->token()));
    EXPECT_TRUE(s.read_until("\r\n\r\n", 5s));
    return s;
  }

  // Opens a long poll with the plugin token and returns without reading anything. Callers can hold
  // many waits open at once before any decision is made.
  RawStream open_wait(const std::string& id, int timeout_secs) {
    return RawStream(service_->port(),
                     get_request_text("/api/prompts/" + id +
                                          "/wait?timeout_secs=" + std::to_string(timeout_secs),
                                      service_->plugin_token()));
  }

  // The expect parameter lets a caller assert a refusal, such as 404 for a prompt that is already
  // decided or unknown. The parsed body is returned either way.
  common::Json decide(const std::string& id, const std::string& body, long expect = 200) {
    auto r = service_->post_json("/api/prompts/" + id + "/decide", body);
    EXPECT_EQ(r.status, expect) << r.body;
    return r.json();
  }

  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(PromptFlow, AuthorizeAnnouncesAuditEntryThenPrompt) {
  start();
  // This prompt still counts among pending prompts, which gives the two in the pending list below.
  // It is absent from the stream, so the only two events seen both belong to the c-1 request.
  new_prompt("before-stream");  // published before the stream opens: never delivered
  auto events = open_events();
  EXPECT_NE(events.received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(events.received().find("Cache-Control: no-cache"), std::string::npos);
  auto r = service_->request("POST", "/api/authorize", service_->plugin_token(),
                             exec_body("bash", "c-1"), {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200);
  // The answer keeps its own member order.
  EXPECT_EQ(r.body.rfind(R"({"decision":"prompt","rule_id":"ask-exec","rationale":)", 0), 0u)
      << r.body;
  auto answer = r.json();
  std::string expected_pending =
      "data: {\"type\":\"prompt_pending\",\"prompt_id\":\"" +
      answer["prompt_id"].get<std::string>() +
      "\",\"action_type\":\"exec\",\"tool_name\":\"bash\",\"subject\":null}\n\n";
  // The audit entry itself says "prompt_pending": wait for the whole prompt event.
  ASSERT_TRUE(events.read_until(expected_pending, 5s)) << events.received();
  // The audit entry event comes first and the prompt_pending event second.
  auto list = sse_events(events.received());
  ASSERT_EQ(list.size(), 2u) << events.received();
  EXPECT_EQ(common::to_compact(list[0]).find("audit_entry") != std::string::npos, true);
  EXPECT_EQ(list[0]["log_id"], answer["log_id"]);
  EXPECT_EQ(list[0]["decision"], "prompt_pending");
  EXPECT_EQ(list[0]["action_type"], "exec");

  // Index 1 is the c-1 prompt, created second, so the pending list is ordered oldest first.
  auto pending = service_->get("/api/prompts/pending").json();
  ASSERT_EQ(pending["prompts"].size(), 2u);
  const auto& view = pending["prompts"][1];
  EXPECT_EQ(view["id"], answer["prompt_id"]);
  EXPECT_EQ(view["correlation_id"], "c-1");
  // subject is null because the authorize body carried no subject member.
  EXPECT_EQ(view["subject"], nullptr);
  EXPECT_EQ(view["request"]["tool_name"], "bash");
  EXPECT_EQ(view["request"]["params"]["command"], "echo hi");
  EXPECT_EQ(service_->get("/api/status").json()["pending_prompt_count"], 2);
}

// Four long polls block on one prompt. A single decide must release all of them with the same
// stored answer and also publish one prompt_decided event.
TEST_F(PromptFlow, OneDecisionWakesEveryWaiter) {
  start();
  std::string id = new_prompt("bash");
  auto events = open_events();
  std::vector<RawStream> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(open_wait(id, 60));
  auto decided = decide(id, R"({"decision":"allow","scope":"once"})");
  // The decide answer carries no scope, only the decision, ok and the prompt id.
  EXPECT_EQ(decided, (common::Json{{"decision", "allow"}, {"ok", true}, {"prompt_id", id}}));
  for (auto& w : waits) {
    // Reading to the first closing brace is enough, because the wait answer is a flat object.
    ASSERT_TRUE(w.read_until("}", 10s)) << w.received();
    EXPECT_NE(w.received().find(R"({"decision":"allow","scope":"once","status":"decided"})"),
              std::string::npos)
        << w.received();
  }
  ASSERT_TRUE(events.read_until("prompt_decided", 5s));
  EXPECT_NE(events.received().find("data: {\"type\":\"prompt_decided\",\"prompt_id\":\"" + id +
                                   "\",\"decision\":\"allow\"}\n\n"),
            std::string::npos);
  // Later waits answer at once; a second decision is refused.
  auto later = service_->request("GET", "/api/prompts/" + id + "/wait", service_->token());
  EXPECT_EQ(later.body, R"({"decision":"allow","scope":"once","status":"decided"})");
  // A decided prompt is refused with the same 404 and message as an unknown one, so the two cases
  // look alike to the caller.
  decide(id, R"({"decision":"deny","scope":"once"})", 404);
  EXPECT_EQ(
      service_->post_json("/api/prompts/" + id + "/decide", R"({"decision":"deny","scope":"once"})")
          .body,
      R"({"error":"Prompt not found or already decided"})");
}

// Each case uses its own tool name, so its grant is found by tool_name and its audit entry by a
// correlation id built from that name.
TEST_F(PromptFlow, DecisionScopesAndTheGrantsTheyCreate) {
  start();
  struct Case {
    const char* tool;
    const char* body;
    const char* stored_scope;
    bool grant;
    // nullopt means no expiry is expected. A positive value is the expected lifetime in seconds.
    // -1 marks the oversized ttl, which is checked only for lying more than a year ahead.
    std::optional<int> expires_in;  // seconds
  };
  // Among the rows: "ttl:99" given as a scope string is stored as ttl:3600 with a 3600 s grant.
  // "always" plus ttl_secs still expires after 600 s. "once" ignores ttl_secs and makes no grant.
  // A deny makes no grant whatever its scope. "always_deny" with an allow decision makes no grant
  // either.
  const Case cases[] = {
      {"t-always", R"({"decision":"allow","scope":"always"})", "always", true, std::nullopt},
      {"t-ttl", R"({"decision":"allow","scope":"ttl","ttl_secs":600})", "ttl:600", true, 600},
      {"t-always-ttl", R"({"decision":"allow","scope":"always","ttl_secs":600})", "always", true,
       600},
      {"t-ttl-default", R"({"decision":"allow","scope":"ttl:99"})", "ttl:3600", true, 3600},
      {"t-once", R"({"decision":"allow","scope":"once","ttl_secs":600})", "once", false,
       std::nullopt},
      {"t-deny", R"({"decision":"deny","scope":"always"})", "always", false, std::nullopt},
      {"t-deny-ttl", R"({"decision":"deny","scope":"ttl","ttl_secs":5})", "ttl:5", false,
       std::nullopt},
      {"t-always-deny", R"({"decision":"allow","scope":"always_deny"})", "always_deny", false,
       std::nullopt},
      {"t-huge", R"({"decision":"allow","scope":"ttl","ttl_secs":18446744073709551615})",
       "ttl:18446744073709551615", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string id = new_prompt(c.tool, std::string("corr-") + c.tool);
    // Taken before decide, so a 600 s grant must expire between 599 and 660 seconds after this
    // instant.
    auto before = common::now_utc();
    decide(id, c.body);
    auto wait = service_->request("GET", "/api/prompts/" + id + "/wait", service_->token());
    EXPECT_EQ(wait.json()["scope"], c.stored_scope);

    auto db = core::open_database(service_->db_path());
    ASSERT_TRUE(db);
    auto grants = core::list_active_grants(*db);
    ASSERT_TRUE(grants);
    std::vector<core::Grant> mine;
    for (const auto& g : *grants) {
      // The "" default skips grants whose spec has no tool_name. Grants from earlier cases have
      // other names and are skipped as well.
      if (g.rule_like_spec.value("tool_name", "") == c.tool) mine.push_back(g);
    }
    ASSERT_EQ(mine.size(), c.grant ? 1u : 0u);
    if (c.grant) {
      // The stored spec holds only action_type and tool_name, with no command or params. This is
      // why the later authorize with a different correlation id is still covered.
      EXPECT_EQ(common::to_compact(mine[0].rule_like_spec),
                std::string(R"({"action_type":"exec","tool_name":")") + c.tool + "\"}");
      EXPECT_EQ(mine[0].decision, core::GrantDecision::Allow);
      // Prompt-created grants carry no use limit.
      EXPECT_FALSE(mine[0].remaining_uses.has_value());
      if (!c.expires_in) {
        EXPECT_FALSE(mine[0].expires_at.has_value());
      } else if (*c.expires_in > 0) {
        ASSERT_TRUE(mine[0].expires_at.has_value());
        auto delta = *mine[0].expires_at - before;
        EXPECT_GE(delta, std::chrono::seconds(*c.expires_in - 1));
        EXPECT_LE(delta, std::chrono::seconds(*c.expires_in + 60));
      } else {
        ASSERT_TRUE(mine[0].expires_at.has_value());  // capped, not wrapped into the past
        EXPECT_GT(*mine[0].expires_at, before + std::chrono::hours(24 * 365));
      }
      // The grant now answers the same action without asking.
      auto again = service_->request("POST", "/api/authorize", service_->plugin_token(),
                                     exec_body(c.tool, "x"), {"Content-Type: application/json"});
      EXPECT_EQ(again.json()["decision"], "allow") << again.body;
    }
    // Lists audit entries with no subject or action filter. The loop keeps the last entry with
    // this case's correlation id.
    auto entries = core::list_audit_entries(*db, -1, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(entries);
    bool relabelled = false;
    for (const auto& e : *entries) {
      if (e.correlation_id == std::string("corr-") + c.tool) {
        // Searching for the quoted word "allow" finds the decision value. The scope text
        // "always_deny" never contains it with quotes, so t-always-deny expects PromptAllow.
        auto want = std::string(c.body).find("\"allow\"") != std::string::npos
                        ? core::AuditDecision::PromptAllow
                        : core::AuditDecision::PromptDeny;
        relabelled = e.decision == want;
      }
    }
    EXPECT_TRUE(relabelled);
  }
  // Refusals: the decision text is checked by the handler, the body by the framework.
  std::string id = new_prompt("t-refusals");
  // The decision text is case-sensitive: "Allow" is refused with 400 by the handler itself.
  EXPECT_EQ(decide(id, R"({"decision":"Allow","scope":"once"})", 400),
            (common::Json{{"error", "decision must be 'allow' or 'deny'"}}));
  auto missing = service_->post_json("/api/prompts/" + id + "/decide", R"({"decision":"allow"})");
  // A body without scope never reaches the handler. It is refused with 422, and the message points
  // at column 20, the end of the body.
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `scope` at "
            "line 1 column 20");
  // An id that was never created is also 404.
  decide("no-such-prompt", R"({"decision":"allow","scope":"once"})", 404);
}

TEST_F(PromptFlow, WaitTimesOutWithoutChangingThePrompt) {
  start();
  std::string id = new_prompt("bash");
  // With timeout_secs=0 the wait answers at once with a deny marked "timeout". The prompt itself
  // stays pending, as the count of 1 below shows.
  auto r = service_->request("GET", "/api/prompts/" + id + "/wait?timeout_secs=0",
                             service_->plugin_token());
  EXPECT_EQ(r.body, R"({"decision":"deny","scope":"once","status":"timeout"})");
  // The service's own log must name the prompt, the zero-second wait and the deny outcome.
  EXPECT_NE(service_->output().find("Prompt " + id + " timed out after 0s \u2192 deny"),
            std::string::npos);
  EXPECT_EQ(service_->get("/api/prompts/pending").json()["prompts"].size(), 1u);
  // A time-out too large for any clock is capped, not wrapped into an instant time-out.
  RawStream endless(
      service_->port(),
      get_request_text("/api/prompts/" + id + "/wait?timeout_secs=18446744073709551615",
                       service_->plugin_token()));
  // The endless wait was opened before this decide. Its answer must therefore come from the
  // decision rather than from an early time-out.
  decide(id, R"({"decision":"deny","scope":"once"})");
  ASSERT_TRUE(endless.read_until("}", 10s));
  EXPECT_NE(endless.received().find(R"({"decision":"deny","scope":"once","status":"decided"})"),
            std::string::npos)
      << endless.received();
}

// The "stale" prompt is inserted with an expiry an hour in the past. The pending count stays 1, so
// expired rows are excluded without waiting for any expiry pass.
TEST_F(PromptFlow, StatusCountsLivePromptsAndSeesATamperedChain) {
  start();
  new_prompt("bash");
  {
    auto db = core::open_database(service_->db_path());
    ASSERT_TRUE(db);
    core::NewPrompt stale;
    stale.id = "stale";
    stale.action_type = core::ActionType::Exec;
    stale.created_at = common::now_utc() - std::chrono::hours(2);
    stale.expires_at = common::now_utc() - std::chrono::hours(1);
    ASSERT_TRUE(core::insert_prompt(*db, stale));
  }
  auto status = service_->get("/api/status").json();
  EXPECT_EQ(status["pending_prompt_count"], 1);
  EXPECT_EQ(status["chain_integrity_ok"], true);
  {
    auto db = core::open_database(service_->db_path());
    ASSERT_TRUE(db);
    // Rewriting every audit row's rationale breaks the chain. Status still answers 200 but reports
    // chain_integrity_ok as false.
    ASSERT_EQ(sqlite3_exec(db->handle(), "UPDATE audit_log SET rationale = 'edited'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  auto tampered = service_->get("/api/status");
  EXPECT_EQ(tampered.status, 200);
  EXPECT_EQ(tampered.json()["chain_integrity_ok"], false);
}

TEST_F(PromptFlow, ADecisionThatCannotBeRecordedIsNotAnswered) {
  start();
  auto run = [&](const char* sql) {
    auto db = core::open_database(service_->db_path());
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_exec(db->handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
  };
  // The trigger aborts every audit insert.
  run("CREATE TRIGGER refuse BEFORE INSERT ON audit_log BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END");
  auto refused =
      service_->request("POST", "/api/authorize", service_->plugin_token(),
                        exec_body("t-refused", "c-refused"), {"Content-Type: application/json"});
  // Authorize then fails with 500, and its error begins with "audit log: ". No prompt is left
  // pending, so a prompt exists only if its audit entry was written.
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json()["error"].get<std::string>().rfind("audit log: ", 0), 0u) << refused.body;
  auto pending = service_->request("GET", "/api/prompts/pending", service_->token());
  EXPECT_TRUE(pending.json()["prompts"].empty()) << pending.body;

  // Once the trigger is gone, authorize creates prompts again. The refused attempt left nothing
  // behind that blocks later requests.
  run("DROP TRIGGER refuse");
  EXPECT_FALSE(new_prompt("t-after").empty());
}

TEST_F(PromptFlow, AWaitWhoseClientLeavesEndsAtOnce) {
  ServiceProcess::Options options;
  // Debug level on the api module is set so the service's output contains the "client went away"
  // line this test looks for.
  options.env["VELMORAN_LOG"] = "info,velmoran_service::api=debug";
  start(options);
  std::string id = new_prompt("t-leave");
  { auto abandoned = open_wait(id, 600); }  // closed right away
  const std::string line = "Prompt " + id + " wait ended: the client went away";
  // The log line appears asynchronously. The loop polls the output every 50 ms for up to 10 s
  // before the final check.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->output().find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(service_->output().find(line), std::string::npos);
  // A waiter that stays is still answered by the decision.
  auto staying = open_wait(id, 600);
  decide(id, R"({"decision":"deny","scope":"once"})");
  EXPECT_TRUE(staying.read_until("\"decision\":\"deny\"", 5s)) << staying.received();
}

TEST_F(PromptFlow, ExpiryDeniesThePromptAndWakesItsWaiters) {
  ServiceProcess::Options options;
  // prompt_timeout_secs of 1 makes the prompt expire long before the waiter's own 60 s limit.
  options.config_text = R"({"db_path": "@DB@", "prompt_timeout_secs": 1})";
  start(std::move(options));
  std::string id = new_prompt("bash", "corr-expire");
  auto wait = open_wait(id, 60);
  // The expiry task runs every 10 s; the waiter is answered by it, not by its own time-out.
  ASSERT_TRUE(wait.read_until("}", 30s)) << wait.received();
  EXPECT_NE(wait.received().find(R"({"decision":"deny","scope":"timeout","status":"decided"})"),
            std::string::npos)
      << wait.received();
  // After expiry the prompt counts as decided, so a late allow is refused with 404.
  decide(id, R"({"decision":"allow","scope":"once"})", 404);
  EXPECT_NE(service_->output().find("Auto-denied 1 expired prompt(s)"), std::string::npos);
  auto db = core::open_database(service_->db_path());
  ASSERT_TRUE(db);
  auto prompt = core::get_prompt(*db, id);
  ASSERT_TRUE(prompt && prompt->has_value());
  // Expiry is stored as a deny with scope "timeout". The prompt's audit entry becomes
  // PromptExpired, checked below through the last entry with its correlation id.
  EXPECT_EQ((*prompt)->decision, "deny");
  EXPECT_EQ((*prompt)->decision_scope, "timeout");
  auto entries = core::list_audit_entries(*db, -1, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(entries);
  bool expired = false;
  for (const auto& e : *entries) {
    if (e.correlation_id == std::string("corr-expire")) {
      expired = e.decision == core::AuditDecision::PromptExpired;
    }
  }
  EXPECT_TRUE(expired);
}

TEST_F(PromptFlow, IdleStreamCarriesKeepAliveComments) {
  ServiceProcess::Options options;
  // A 100 ms keep-alive period makes several comment lines arrive within the 5 s budgets.
  options.env["VELMORAN_SSE_KEEPALIVE_MS"] = "100";
  start(std::move(options));
  auto events = open_events();
  ASSERT_TRUE(events.read_until(":\n\n", 5s));
  // first + 3 skips past the three characters of the first comment, so the next search can only
  // match a later one.
  auto first = events.received().find(":\n\n");
  ASSERT_TRUE(events.read_until(":\n\n", 5s));
  // Wait for a second comment after the first.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (events.received().find(":\n\n", first + 3) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Waiting for text that is never sent just pulls in whatever arrives within 200 ms.
    events.read_until("never", 200ms);
  }
  EXPECT_NE(events.received().find(":\n\n", first + 3), std::string::npos);
  // With no prompts or audit activity, the stream must carry comments only, never a data line.
  EXPECT_EQ(events.received().find("data:"), std::string::npos);
}

TEST_F(PromptFlow, LongPollsAndStreamsDoNotStarveAuthorize) {
  ServiceProcess::Options options;
  options.env["VELMORAN_SSE_KEEPALIVE_MS"] = "1000";
  start(std::move(options));
  // 10 prompts times 20 waits gives 200 long polls, plus 50 event streams, all held open while 4
  // threads send 25 authorize requests each. All 100 must answer 200.
  constexpr int kPrompts = 10;
  constexpr int kWaitsPerPrompt = 20;
  constexpr int kStreams = 50;
  std::vector<std::string> ids;
  for (int i = 0; i < kPrompts; ++i) ids.push_back(new_prompt("tool-" + std::to_string(i)));
  std::vector<RawStream> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(open_events());
  std::vector<RawStream> waits;
  for (const auto& id : ids) {
    for (int k = 0; k < kWaitsPerPrompt; ++k) waits.push_back(open_wait(id, 300));
  }
  // Authorize keeps answering from several clients at once.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = service_->request(
            "POST", "/api/authorize", service_->plugin_token(),
            R"({"action_type":"fs_read","tool_name":"read","params":{"path":"/tmp/x"}})",
            {"Content-Type: application/json"});
        if (r.status == 200) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 100);
  // Decisions are made in id order, which is why each stream waits for the last prompt's deny
  // before counting.
  for (const auto& id : ids) decide(id, R"({"decision":"deny","scope":"once"})");
  int answered = 0;
  for (auto& w : waits) {
    if (w.read_until(R"("status":"decided")", 20s)) ++answered;
  }
  EXPECT_EQ(answered, kPrompts * kWaitsPerPrompt);
  for (auto& s : streams) {
    ASSERT_TRUE(s.read_until(ids.back() + "\",\"decision\":\"deny\"", 20s));
    int decided = 0;
    // Each stream must carry exactly one prompt_decided event per prompt, 10 in all.
    for (const auto& e : sse_events(s.received())) decided += e["type"] == "prompt_decided";
    EXPECT_EQ(decided, kPrompts);
  }
}

}  // namespace
}  // namespace velmoran::service::testing
