#include "platform/autostart.h"

#include <cstdlib>

#include "common/fs.h"
#include "platform/known_folders.h"

namespace platform {

namespace {

// Exec quoting of the desktop entry format: inside double quotes, `"`, `` ` ``, `$` and `\`
// take a backslash; then the value is a string, whose own escaping doubles every backslash.
// A literal percent sign is written "%%" so it is not taken for a field code.
std::string quote_exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  if (auto config = config_home()) return *config / "autostart" / "quenmarle.desktop";
  auto home = fallback_root();
  if (home.empty()) return {};
  return home / ".config" / "autostart" / "quenmarle.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quenmarle\n"
         "Exec=" +
         quote_exec_argument(exe.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

common::Status write_autostart_entry(const std::filesystem::path& exe) {
  auto path = autostart_entry_path();
  if (path.empty()) return common::Error{"no home folder for the autostart entry"};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return common::Error{ec.message()};
  return common::write_file_atomic(path, autostart_entry_text(exe));
}

common::Status remove_autostart_entry() {
  auto path = autostart_entry_path();
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return common::Error{ec.message()};
  return {};
}

bool autostart_entry_exists() {
  auto path = autostart_entry_path();
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace platform
