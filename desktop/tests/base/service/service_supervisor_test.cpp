#include "base/service/service_supervisor.h"

#include <gtest/gtest.h>

#include "base/service/service_connection.h"
#include "support/supervision_fixture.h"

namespace {

using common::Json;
using testing_support::FakeHttp;
using testing_support::state_is;

class ServiceSupervisorTest : public testing_support::SupervisionTest {};

TEST_F(ServiceSupervisorTest, LaunchProbeCompatibilityAndStop) {
  EXPECT_FALSE(base::service_running());
  auto launched = base::launch_service(app_);
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_TRUE(*launched);
  EXPECT_TRUE(base::service_running());
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "velmoran_pending"}}));
  EXPECT_TRUE(shell_.saw("service-status-changed", true));
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "velmoran_healthy_enforcement_active"}}));
  EXPECT_EQ(base::load_velmoran_config().url, "http://127.0.0.1:" + std::to_string(service_port_));

  ASSERT_TRUE(base::verify_service_compatibility(app_));
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "service_compatible"},
                                                {"app_version", "0.1.349"},
                                                {"service_version", "0.1.349"},
                                                {"api_version", 1}}));
  shell_.clear();
  ASSERT_TRUE(base::ensure_service_running(app_));
  EXPECT_TRUE(shell_.saw("service-status-changed", true));
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "velmoran_pending"}}))
      << "a healthy service is not launched again";

  // Launching again replaces the tracked child instead of orphaning it.
  ASSERT_TRUE(base::launch_service(app_));
  EXPECT_TRUE(base::service_running());

  shell_.clear();
  EXPECT_TRUE(base::stop_service(app_));
  EXPECT_FALSE(base::service_running()) << "the port is free once stop_service returns";
  EXPECT_TRUE(shell_.saw("service-status-changed", false));
  shell_.clear();
  EXPECT_FALSE(base::stop_service(app_));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(ServiceSupervisorTest, ForeignServiceOnThePortIsNotOurs) {
  FakeHttp foreign([](const std::string&, const std::string&) -> FakeHttp::Reply {
    return {200, R"({"ok":true,"service":"someone-else","api_version":1})"};
  });
  write_service_config(foreign.port(), "tok");
  EXPECT_FALSE(base::service_running());
  auto ensured = base::ensure_service_running(app_);
  ASSERT_FALSE(ensured);
  EXPECT_NE(ensured.error().message.find("not the Velmoran service"), std::string::npos);
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "velmoran_pending"}}));
}

TEST_F(ServiceSupervisorTest, CompatibilityIssues) {
  struct Case {
    std::string body;
    std::vector<std::string> issues;
  };
  const std::string version_issue =
      "App version (0.1.349) does not match service version ({}). The velmoran-service binary "
      "may be from a different release.";
  auto with = [&](const std::string& v) {
    auto s = version_issue;
    return s.replace(s.find("{}"), 2, v);
  };
  const Case cases[] = {
      {R"({"version":"0.1.349","api_version":2})",
       {"API version mismatch: app expects API v1, service reports API v2. Reinstall to align "
        "versions."}},
      {R"({"version":"0.1.349"})",
       {"Service /health response missing api_version field. The velmoran-service may be from "
        "an older release."}},
      {R"({"version":349,"api_version":1})", {with("unknown")}},
      {R"({"version":"0.1.0","api_version":2})",
       {with("0.1.0"),
        "API version mismatch: app expects API v1, service reports API v2. Reinstall to align "
        "versions."}},
  };
  for (const auto& c : cases) {
    FakeHttp fake([&](const std::string&, const std::string&) -> FakeHttp::Reply {
      return {200, c.body};
    });
    write_service_config(fake.port(), "tok");
    shell_.clear();
    auto r = base::verify_service_compatibility(app_);
    ASSERT_FALSE(r) << c.body;
    std::string joined;
    for (const auto& i : c.issues) joined += (joined.empty() ? "" : "\n") + i;
    EXPECT_EQ(r.error().message, "Service compatibility check failed: " + joined);
    auto events = shell_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["state"], "version_mismatch");
    EXPECT_EQ(events[0].second["issues"], Json(c.issues));
  }
}

TEST(ResolveSidecar, MissingBinaryNamesThePath) {
  auto r = base::resolve_sidecar_binary("no-such-service");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("no-such-service binary not found at "));
  EXPECT_TRUE(r.error().message.ends_with(". Please reinstall Dravimor Velmoran."));
}

}  // namespace
