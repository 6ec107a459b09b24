// The app's proof that enforcement runs: a reserved exec is denied whatever the mode and the
// rules say, audited like any decision, and only the admin token learns that it was decided.
#include <gtest/gtest.h>

#include "service_process.h"

namespace velmoran::service::testing {
namespace {

using common::Json;

constexpr const char* kNonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

HttpResult authorize(const ServiceProcess& service, const std::string& command) {
  return service.request("POST", "/api/authorize", service.plugin_token(),
                         common::to_compact(Json{{"action_type", "exec"},
                                                 {"tool_name", "exec"},
                                                 {"params", {{"command", command}, {"cwd", "/"}}}}),
                         {"Content-Type: application/json"});
}

class EnforcementCanary : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    // Everything that could let an exec pass: an allow-all rule at the top, then full mode.
    auto rule = service_.post_json("/api/rules",
                                   R"({"effect":"allow","action_type":"exec","precedence":1000})");
    ASSERT_EQ(rule.status, 201) << rule.body;
  }
  ServiceProcess service_;
};

TEST_F(EnforcementCanary, DeniedInEveryModeAuditedAndConfirmedOnlyToTheAdmin) {
  const std::string command = std::string("quenmarle-enforcement-canary ") + kNonce;
  Json first;
  for (const char* mode : {"velmoran", "full_dravimor"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(
        service_.post_json("/api/velmoran-mode", std::string(R"({"mode":")") + mode + "\"}").status,
        200);
    auto r = authorize(service_, command);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["decision"], "deny") << r.body;
    EXPECT_EQ(r.json()["rule_id"], "enforcement-canary") << r.body;

    auto confirmed = service_.get(std::string("/api/enforcement-canary/") + kNonce);
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(confirmed.json()["decision"], "deny");
    if (first.is_null()) first = r.json()["log_id"];
    // The same command again, as from whoever saw the nonce: the first decision stays the one.
    EXPECT_EQ(confirmed.json()["log_id"], first) << "the first decision for it";
  }
  auto audit = service_.get("/api/audit?limit=1").json();
  EXPECT_EQ(audit["entries"][0]["rule_id"], "enforcement-canary");
  EXPECT_EQ(audit["chain_integrity_ok"], true);

  // The plugin token, which the agent holds, cannot confirm a canary it might have faked.
  auto as_plugin = service_.request("GET", std::string("/api/enforcement-canary/") + kNonce,
                                    service_.plugin_token());
  EXPECT_EQ(as_plugin.status, 401);
  EXPECT_EQ(service_.get("/api/enforcement-canary/ffffffffffffffffffffffffffffffff").status, 404)
      << "another nonce was never decided";
  EXPECT_EQ(service_.get("/api/enforcement-canary/not-a-nonce").status, 400);
}

// Only the exact form is reserved: anything more is an ordinary exec, judged by the rules (here
// the allow-all rule), and never confirms a canary.
TEST_F(EnforcementCanary, NearMissesAreOrdinaryCommands) {
  const std::string nonce = kNonce;
  const std::string near_misses[] = {
      "quenmarle-enforcement-canary " + nonce + "; echo escaped",
      "quenmarle-enforcement-canary  " + nonce,
      "quenmarle-enforcement-canary " + nonce.substr(1),
      "quenmarle-enforcement-canary 0F1E2D3C4B5A69788796A5B4C3D2E1F0",
      "echo quenmarle-enforcement-canary " + nonce,
  };
  for (const auto& command : near_misses) {
    SCOPED_TRACE(command);
    auto r = authorize(service_, command);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["decision"], "allow") << r.body;
  }
  EXPECT_EQ(service_.get(std::string("/api/enforcement-canary/") + kNonce).status, 404);
}

}  // namespace
}  // namespace velmoran::service::testing
