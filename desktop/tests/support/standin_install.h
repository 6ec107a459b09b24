#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/agent_platform/agent_platform.h"
#include "platform/process.h"

namespace testing_support {

// Packs the stand-in agent platform (QM_STANDIN_DIR) under `scratch` and installs the tarball
// with npm as the managed CLI, the way setup does. Slow, so suites do it once.
inline void install_standin_cli(const std::filesystem::path& scratch) {
  auto packs = scratch / "packs";
  std::filesystem::create_directories(packs);
  auto packed = platform::run_captured(
      {"sh", "-c",
       std::string("cd '") + QM_STANDIN_DIR + "' && npm pack --silent --pack-destination '" +
           packs.string() + "'"},
      std::chrono::minutes(3));
  ASSERT_TRUE(packed && packed->exit_code == 0) << (packed ? packed->stderr_text : "");
  std::string name = packed->stdout_text;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  name = name.substr(name.rfind('\n') + 1);
  auto cli = base::agent_home_dir() / "cli";
  std::filesystem::create_directories(cli);
  auto installed =
      platform::run_captured({"npm", "install", "--prefix", cli.string(), "--no-audit", "--no-fund",
                              "--loglevel=error", (packs / name).string()},
                             std::chrono::minutes(3));
  ASSERT_TRUE(installed && installed->exit_code == 0) << (installed ? installed->stderr_text : "");
  ASSERT_TRUE(base::managed_dravimor_cmd());
}

}  // namespace testing_support
