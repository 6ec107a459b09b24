// Prompt waits and event streams may not take every connection: decisions and the admin calls
// keep room however many of them a token holds.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "service_process.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace velmoran::service::testing {
namespace {

using namespace std::chrono_literals;

// This process holds every client end; the service raises its own limit.
void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < wanted) limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < wanted)
    GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " < " << wanted;
}

TEST(LongLivedShare, WaitsAndStreamsLeaveDecisionsAndStatusAnswering) {
  constexpr int kWaits = 6000, kStreams = 5000;
  raise_descriptor_limit(kWaits + kStreams + 512);
  if (::testing::Test::IsSkipped()) return;

  ServiceProcess service;
  service.start();
  {
    auto db = core::open_database(service.db_path());
    ASSERT_TRUE(db) << db.error().message;
    core::Rule rule;
    rule.id = "ask-exec";
    rule.effect = core::Effect::Prompt;
    rule.action_type = core::ActionType::Exec;
    rule.precedence = 900;
    rule.created_at = rule.updated_at = common::now_utc();
    ASSERT_TRUE(core::upsert_rule(*db, rule));
  }
  const std::string authorize_body =
      common::to_compact(common::Json{{"action_type", "exec"},
                                      {"tool_name", "bash"},
                                      {"correlation_id", "c"},
                                      {"params", {{"command", "echo hi"}}}});
  auto asked = service.request("POST", "/api/authorize", service.plugin_token(), authorize_body,
                               {"Content-Type: application/json"});
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string id = asked.json()["prompt_id"].get<std::string>();

  std::vector<RawStream> held;
  held.reserve(kWaits + kStreams);
  const std::string wait =
      get_request_text("/api/prompts/" + id + "/wait?timeout_secs=600", service.plugin_token());
  for (int i = 0; i < kWaits; ++i) held.emplace_back(service.port(), wait);
  const std::string events = get_request_text("/api/events", service.token());
  for (int i = 0; i < kStreams; ++i) held.emplace_back(service.port(), events);

  auto decision = service.request("POST", "/api/authorize", service.plugin_token(), authorize_body,
                                  {"Content-Type: application/json"});
  EXPECT_EQ(decision.status, 200) << decision.body;
  auto status = service.get("/api/status");
  EXPECT_EQ(status.status, 200) << status.body;

  // The last waits and streams were turned away (503, or closed over the cap) rather than held.
  auto turned_away = [](RawStream& s) { return s.read_until(" 503 ", 10s) || s.read_to_close(1s); };
  EXPECT_TRUE(turned_away(held[kWaits - 1])) << held[kWaits - 1].received();
  EXPECT_TRUE(turned_away(held.back())) << held.back().received();
  // The first ones are still held: a decision wakes the waits.
  EXPECT_FALSE(held.front().read_until("\r\n\r\n", 200ms)) << held.front().received();
}

}  // namespace
}  // namespace velmoran::service::testing
