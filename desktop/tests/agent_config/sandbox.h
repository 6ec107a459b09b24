// A throw-away HOME (see TempHome) with file helpers, for tests of the agent configuration.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/agent_platform/agent_paths.h"
#include "common/json.h"
#include "env_guard.h"
#include "platform/app_folders.h"
#include "support/temp_home.h"

namespace base::testing {

namespace fs = std::filesystem;
using common::Json;

using ::ScopedEnv;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline common::Json read_json(const fs::path& path) {
  return common::Json::parse(slurp(path));
}

// Whether a live process (not a zombie) runs exactly `args`: found by its command line, as the
// pid a sandboxed child reports lives in the sandbox's own PID namespace.
inline bool process_running(const std::vector<std::string>& args) {
  std::string cmdline;
  for (const auto& a : args) cmdline += a + '\0';
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    if (slurp(e.path() / "cmdline") != cmdline) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.substr(close + 2, 1) != "Z") return true;
  }
  return false;
}

class Sandbox : public ::testing::Test {
 protected:
  Sandbox() : root_(home_.root()) {}

  void SetUp() override {
    fs::create_directories(agent_home_dir());
    fs::create_directories(platform::app_data_dir());
  }

  // The stand-in agent platform installed as npm would: the launcher and a copy of the
  // package. A copy, not a link into the checkout: the CLI's sandbox sees the agent's home
  // but not the checkout (a private /tmp hides one cloned there).
  void install_standin_cli() {
    const fs::path source(QM_AGENT_PLATFORM_DIR);
    fs::path modules = agent_home_dir() / "cli" / "node_modules";
    fs::create_directories(modules / ".bin");
    fs::create_directories(modules / "dravimor");
    for (const char* part : {"package.json", "dravimor.mjs", "src", "node_modules"}) {
      if (!fs::exists(source / part)) continue;
      fs::copy(source / part, modules / "dravimor" / part,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    fs::create_symlink(fs::path("..") / "dravimor" / "dravimor.mjs", modules / ".bin" / "dravimor");
  }

  // A launcher script of our own (with the package's entry module present beside it).
  void install_fake_cli(const std::string& script_body) {
    spit(cli_entry_module_path(), "");
    spit(cli_shim_path(), "#!/bin/sh\n" + script_body + "\n");
    fs::permissions(cli_shim_path(), fs::perms(0755));
  }

  void write_config(const common::Json& doc) { spit(agent_config_path(), common::to_pretty(doc)); }
  common::Json config() const { return read_json(agent_config_path()); }

  // The policy service's configuration as the service writes it.
  void write_service_config(const std::string& plugin_token, int port = 7523) {
    common::Json cfg = {
        {"port", port}, {"token", "admin-token-not-for-agents"}, {"plugin_token", plugin_token}};
    spit(platform::app_data_dir() / "config.json", common::to_pretty(cfg));
  }

  testing_support::TempHome home_;
  fs::path root_;
};

}  // namespace base::testing
