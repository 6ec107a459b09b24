#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/task_runtime.h"
#include "fake_http.h"
#include "platform/app_folders.h"
#include "recording_shell.h"
#include "temp_home.h"

namespace testing_support {

// Supervision waits run ten times faster in these suites (read once by the clock).
inline const bool kTimeScaled = [] {
  ::setenv("QUENMARLE_TIME_SCALE", "0.1", 0);
  return true;
}();

// A sandboxed HOME, a free port for the policy service, and an app whose events are kept.
class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() : app_(shell_, runtime_) {
    service_port_ = free_port();
    ::setenv("VELMORAN_PORT", std::to_string(service_port_).c_str(), 1);
  }
  ~SupervisionTest() override { ::unsetenv("VELMORAN_PORT"); }

  void write_service_config(std::uint16_t port, const std::string& token) {
    auto dir = platform::app_data_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json")
        << R"({"port": )" << port << R"(, "token": ")" << token << R"("})";
  }

  TempHome home_;
  RecordingShell shell_;
  app::TaskRuntime runtime_;
  app::App app_;
  std::uint16_t service_port_ = 0;
};

inline bool state_is(const common::Json& payload, const char* state) {
  return payload.is_object() && payload.value("state", "") == state;
}

}  // namespace testing_support
