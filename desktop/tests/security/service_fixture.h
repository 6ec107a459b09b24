// One real policy service for a whole suite, in a sandboxed HOME, and small helpers to call
// its API with the admin token.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/agent_platform/agent_platform.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "common/http_client.h"
#include "common/json.h"
#include "platform/process.h"
#include "support/supervision_fixture.h"

namespace testing_support {

class RealServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempHome();
    ::setenv("VELMORAN_PORT", std::to_string(free_port()).c_str(), 1);
  }
  static void TearDownTestSuite() {
    (void)base::kill_service_child({});
    ::unsetenv("VELMORAN_PORT");
    delete home_;
    home_ = nullptr;
  }

  RealServiceSuite() : app_(shell_, runtime_) {}

  void SetUp() override {
    // Without our own config the probe would ask the default port, where another run's
    // service may answer.
    if (!std::filesystem::exists(base::velmoran_config_path()) || !base::service_running()) {
      auto launched = base::launch_service(app_);
      ASSERT_TRUE(launched && *launched) << "the policy service did not start";
    }
  }

  static base::VelmoranConnection connection() { return base::load_velmoran_config(); }

  // The admin token on a request to the service; the reply's status and parsed body.
  struct Answer {
    long status = 0;
    common::Json body;
  };
  static Answer api(const std::string& method, const std::string& path,
                    const common::Json& body = nullptr) {
    auto c = connection();
    common::HttpRequest request;
    request.method = method;
    request.url = c.url + path;
    request.headers.emplace_back("Authorization", "Bearer " + c.token);
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers.emplace_back("Content-Type", "application/json");
    }
    request.timeout = std::chrono::seconds(10);
    auto response = common::HttpClient::shared().send(request);
    Answer a{response.status, common::parse_lenient(response.body).value_or(common::Json())};
    return a;
  }

  static common::Json rules_by_id() {
    common::Json out = common::Json::object();
    auto listed = api("GET", "/api/rules");
    for (const auto& r : listed.body["rules"]) out[r["id"].get<std::string>()] = r;
    return out;
  }

  static void delete_all_rules() {
    auto rules = rules_by_id();
    for (const auto& [id, r] : rules.items()) {
      (void)r;
      api("DELETE", "/api/rules/" + id);
    }
  }

  // The store file, for what the API cannot do (grants, a broken table).
  static std::string db_path() { return api("GET", "/api/status").body["db_path"]; }
  static void sql(const std::string& statement) {
    auto run = platform::run_captured({"sqlite3", db_path(), statement}, std::chrono::seconds(20));
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_text : "sqlite3 did not run");
  }

  static std::string decision(const std::string& action, const std::string& tool,
                              const common::Json& params) {
    auto a = api("POST", "/api/authorize",
                 {{"action_type", action}, {"tool_name", tool}, {"params", params}});
    return a.body.value("decision", "");
  }

  static TempHome* home_;
  RecordingShell shell_;
  app::TaskRuntime runtime_;
  app::App app_;
};
inline TempHome* RealServiceSuite::home_ = nullptr;

}  // namespace testing_support
