#include "platform/agent_autostart.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "common/fs.h"
#include "platform/process.h"

namespace platform {

namespace {

std::filesystem::path config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config";
}

}  // namespace

bool disable_autostart_entry(const std::string& name) {
  auto path = config_home() / "autostart" / (name + ".desktop");
  auto text = common::read_file(path);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line, out;
  bool in_entry = false, hidden_set = false, changed = false;
  auto close_entry = [&] {
    if (in_entry && !hidden_set) {
      out += "Hidden=true\n";
      changed = true;
    }
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      close_entry();
      in_entry = line == "[Desktop Entry]";
      hidden_set = false;
    } else if (in_entry && line.starts_with("Hidden=")) {
      hidden_set = true;
      if (line != "Hidden=true") {
        line = "Hidden=true";
        changed = true;
      }
    }
    out += line + "\n";
  }
  close_entry();
  if (!changed) return false;
  return bool(common::write_file_atomic(path, out));
}

bool set_user_unit_enabled(const std::string& unit, bool enabled) {
  std::error_code ec;
  if (!std::filesystem::exists(config_home() / "systemd" / "user" / unit, ec)) return false;
  auto run = run_captured({"systemctl", "--user", enabled ? "enable" : "disable", unit},
                          std::chrono::seconds(10));
  return run && !run->timed_out && run->exit_code == 0;
}

}  // namespace platform
