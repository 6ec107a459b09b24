/*
 * Serves the page's log views: the last lines of the gateway, app and CLI logs, where the logs
 * live, and opening the logs folder. log_tail reads at most the final 1 MiB, splits it into lines,
 * keeps the last n, then redacts known tokens and cuts each line for display. app_log_to_read
 * picks a rolled file when the current app log is absent. The gateway view folds failures into its
 * lines; the other reads return them as errors.
 */
#include "commands/logs/log_commands.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>

#include "app/command_table.h"
#include "base/ports/gateway_probes.h"
#include "base/supervision/run_output.h"
#include "common/daily_file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/app_folders.h"
#include "platform/process.h"

namespace commands::logs {

namespace fs = std::filesystem;

namespace {

// Only the end of a large log is read: 200 lines never need more than this.
constexpr std::streamoff kTailWindow = 1 << 20;
// A line the page shows; what a program printed as one endless line is cut here.
constexpr std::size_t kShownLineWidth = 2000;

std::vector<std::string> missing(const char* name) {
  return {std::string("(") + name + " does not exist yet)"};
}

}  // namespace

// With no app.log, the greatest app.log.* entry wins, compared as paths. If the folder cannot be
// listed or holds no such entry, app.log is returned anyway and the caller reports it as missing.
fs::path app_log_to_read(const fs::path& dir) {
  auto candidate = dir / "app.log";
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate;
  std::vector<fs::path> rolled;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("app.log.")) rolled.push_back(it->path());
  }
  if (rolled.empty()) return candidate;
  return *std::max_element(rolled.begin(), rolled.end());
}

common::Result<std::vector<std::string>> log_tail(const fs::path& path, std::size_t n) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return common::Error{std::error_code(errno, std::generic_category()).message()};
  }
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  // For example, a 3 MiB file is read from 2 MiB on, while a file under 1 MiB is read whole.
  std::streamoff start = size > kTailWindow ? size - kTailWindow : 0;
  file.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return common::Error{"read error"};
  // Shrinks the buffer to the bytes actually read, in case the file yielded fewer bytes than its
  // measured size.
  text.resize(static_cast<std::size_t>(file.gcount()));

  std::vector<std::string> lines;
  std::size_t from = 0;
  // A window that starts mid-file starts mid-line; that partial line is dropped.
  if (start > 0) {
    auto nl = text.find('\n');
    // A window that contains no newline yields no lines at all.
    from = nl == std::string::npos ? text.size() : nl + 1;
  }
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    auto end = nl == std::string::npos ? text.size() : nl;
    auto line = std::string_view(text).substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // A final newline leaves from at the end of the text, so no empty last line is added.
    from = end + 1;
  }
  // Keeps the last n lines: with 250 lines and n at 200, the first 50 are dropped.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  auto tokens = base::known_tokens();
  // Redacted whole, then cut: a cut never leaves half a secret behind a marker.
  for (auto& line : lines) {
    line = base::cut_line(base::redact_secrets(common::lossy_utf8(line), tokens), kShownLineWidth);
  }
  return lines;
}

void register_log_commands(app::CommandTable& table) {
  using app::Exec;
  // Unlike the other reads, this command reports a missing file or a read failure as a single line
  // of text rather than as an error.
  table.add("get_gateway_log_tail", Exec::Async, []() -> std::vector<std::string> {
    auto path = base::gateway_log_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return missing("gateway.log");
    auto tail = log_tail(path);
    if (!tail) return {"(failed to read gateway.log: " + common::chained_text(tail.error()) + ")"};
    return *tail;
  });
  table.add("get_log_tail", Exec::Async, []() -> common::Result<std::vector<std::string>> {
    auto path = app_log_to_read(platform::logs_dir());
    std::error_code ec;
    if (!fs::exists(path, ec)) return missing("app.log");
    auto tail = log_tail(path);
    if (!tail) return common::caused_by("Failed to read app.log", tail.error());
    return tail;
  });
  // Paths pass through lossy_utf8. app_log is the path daily_file_for gives for app.log at the
  // current time.
  table.add("get_log_paths", Exec::Sync, []() -> common::Json {
    auto dir = platform::logs_dir();
    auto text = [](const fs::path& p) { return common::lossy_utf8(p.string()); };
    return common::Json{
        {"logs_dir", text(dir)},
        {"app_log", text(common::daily_file_for(dir / "app.log", std::time(nullptr)))},
        {"panic_log", text(dir / "panic.log")}};
  });
  table.add("get_cli_log_tail", Exec::Async, []() -> common::Result<std::vector<std::string>> {
    auto path = platform::logs_dir() / "dravimor-cli.log";
    std::error_code ec;
    if (!fs::exists(path, ec)) return missing("dravimor-cli.log");
    auto tail = log_tail(path);
    if (!tail) return common::caused_by("Failed to read dravimor-cli.log", tail.error());
    return tail;
  });
  table.add("open_logs_folder", Exec::Async, []() -> common::Status {
    auto dir = platform::logs_dir();
    std::error_code ec;
    // The folder is created first, with any error ignored, so the open has a folder to show. Only
    // the open's status is returned.
    fs::create_directories(dir, ec);
    return platform::open_with_default_handler(dir.string());
  });
}

}  // namespace commands::logs
