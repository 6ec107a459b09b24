/*
 * Turns off another program's start at login, either by marking its XDG autostart desktop entry
 * hidden or by enabling or disabling a systemd user unit through systemctl. Both paths start from
 * config_home(), so with no config folder known every call returns false.
 */
#include "platform/agent_autostart.h"

#include <filesystem>
#include <sstream>

#include "common/fs.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace platform {

// Returns true only when the file existed, needed a change and was rewritten atomically; a missing
// file, no config folder or an entry that is already hidden all give false.
bool disable_autostart_entry(const std::string& name) {
  auto config = config_home();
  if (!config) return false;
  auto path = *config / "autostart" / (name + ".desktop");
  auto text = common::read_file(path);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line, out;
  bool in_entry = false, hidden_set = false, changed = false;
  // Runs at each group header and once at the end, so a Desktop Entry group lacking a Hidden line
  // gets one after its last line, e.g. "[Desktop Entry]\nExec=x\n" becomes "[Desktop
  // Entry]\nExec=x\nHidden=true\n".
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

bool user_unit_present(const std::string& unit) {
  auto config = config_home();
  std::error_code ec;
  return config && std::filesystem::exists(*config / "systemd" / "user" / unit, ec);
}

bool set_user_unit_enabled(const std::string& unit, bool enabled) {
  // Only a unit file under the user's systemd folder is toggled; success needs exit code 0 within
  // ten seconds.
  if (!user_unit_present(unit)) return false;
  auto run = run_captured({"systemctl", "--user", enabled ? "enable" : "disable", unit},
                          std::chrono::seconds(10));
  return run && !run->timed_out && run->exit_code == 0;
}

}  // namespace platform
