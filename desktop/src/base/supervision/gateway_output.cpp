#include "base/supervision/gateway_output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/supervision/gateway_line.h"
#include "base/supervision/line_stream.h"
#include "common/fs.h"

namespace base {

namespace {

constexpr std::size_t kHeadLines = 512;
constexpr std::size_t kTailLines = 4096;
constexpr std::size_t kMaxLineBytes = 4096;

struct Runs {
  std::mutex mutex;
  std::condition_variable readers_done;
  std::set<std::uint64_t> reading;
  std::uint64_t current = 0;
  std::uint64_t reloads = 0;
  // The current run's first lines stay (start-up reports); later ones roll.
  std::vector<std::string> head;
  std::deque<std::string> tail;
  std::function<void(std::uint64_t)> on_reload;
};
Runs& runs() {
  static Runs r;
  return r;
}

void note_line(std::uint64_t run, std::string line) {
  std::function<void(std::uint64_t)> listener;
  {
    std::lock_guard lock(runs().mutex);
    auto& r = runs();
    if (r.current != run) return;  // a run the app has since replaced
    const bool reload = is_gateway_reload_line(line);
    if (r.head.size() < kHeadLines) {
      r.head.push_back(std::move(line));
    } else {
      r.tail.push_back(std::move(line));
      if (r.tail.size() > kTailLines) r.tail.pop_front();
    }
    if (!reload) return;
    ++r.reloads;
    listener = r.on_reload;
  }
  if (!listener) return;
  // The reader goes on whatever the listener meets: its end would stall the gateway's output.
  try {
    listener(run);
  } catch (const std::exception& e) {
    log()->warn("gateway output: the reload listener failed: {}", e.what());
  }
}

// The app's one gateway.log, shared by the readers of every run: cut at a size into one
// previous file, so a gateway that prints without end costs two files' size at most.
struct GatewayLog {
  std::mutex mutex;
  std::filesystem::path path;
  common::UniqueFd fd;
  std::uint64_t size = 0;

  // Needs the lock. A link planted at the log's place is not followed.
  void open_at(const std::filesystem::path& at) {
    path = at;
    fd = common::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat st {};
    size = fd && ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  void append(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(mutex);
    if (!fd) return;
    if (size > 0 && size + text.size() > kGatewayLogRotateBytes) {
      fd.reset();
      std::error_code ec;
      std::filesystem::rename(path, rotated_gateway_log(path), ec);
      if (ec) log()->warn("gateway output: gateway.log not rotated: {}", ec.message());
      open_at(path);
      if (!fd) return;
    }
    if (common::write_all(fd.get(), text)) size += text.size();
  }
};
GatewayLog& gateway_log() {
  static GatewayLog l;
  return l;
}

void read_run(std::uint64_t run, common::UniqueFd output) {
  // A line without an end is kept, and logged, only up to the cap.
  LineReader lines(std::move(output), kMaxLineBytes);
  std::string logged;
  while (auto line = lines.next()) {
    logged += line->text;
    logged += line->cut ? " \u2026 (line cut)\n" : "\n";
    note_line(run, std::move(line->text));
    // One write for what one read brought.
    if (!lines.holds_line()) {
      gateway_log().append(logged);
      logged.clear();
    }
  }
  std::lock_guard lock(runs().mutex);
  runs().reading.erase(run);
  runs().readers_done.notify_all();
}

}  // namespace

std::filesystem::path rotated_gateway_log(const std::filesystem::path& log_path) {
  return std::filesystem::path(log_path.string() + ".1");
}

std::uint64_t begin_gateway_run(common::UniqueFd output, const std::filesystem::path& log_path) {
  {
    // Opened by the app alone, again for each run (the file may have been removed meanwhile).
    std::lock_guard lock(gateway_log().mutex);
    gateway_log().open_at(log_path);
  }
  std::uint64_t run;
  {
    std::lock_guard lock(runs().mutex);
    auto& r = runs();
    run = ++r.current;
    r.reloads = 0;
    r.head.clear();
    r.tail.clear();
    r.reading.insert(run);
  }
  try {
    std::thread(read_run, run, std::move(output)).detach();
  } catch (const std::system_error& e) {
    // Reported, not thrown into the start: its readiness wait decides on a gateway left unread.
    base::log()->error("gateway output: no reader for run {}: {}", run, e.what());
    std::lock_guard lock(runs().mutex);
    runs().reading.erase(run);
    runs().readers_done.notify_all();
  }
  return run;
}

std::uint64_t gateway_run_id() {
  std::lock_guard lock(runs().mutex);
  return runs().current;
}

bool gateway_run_saw(std::string_view tag, std::string_view start) {
  std::lock_guard lock(runs().mutex);
  auto has = [&](const std::string& line) { return gateway_line_opens(line, tag, start); };
  for (const auto& line : runs().head) {
    if (has(line)) return true;
  }
  for (const auto& line : runs().tail) {
    if (has(line)) return true;
  }
  return false;
}

std::uint64_t gateway_run_reloads() {
  std::lock_guard lock(runs().mutex);
  return runs().reloads;
}

void set_gateway_reload_listener(std::function<void(std::uint64_t run)> listener) {
  std::lock_guard lock(runs().mutex);
  runs().on_reload = std::move(listener);
}

bool wait_gateway_output_end(std::uint64_t run, std::chrono::milliseconds limit) {
  std::unique_lock lock(runs().mutex);
  return runs().readers_done.wait_for(lock, limit, [run] { return !runs().reading.contains(run); });
}

}  // namespace base
