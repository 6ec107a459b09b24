#include "common/log.h"

#include "common/daily_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace common {

namespace {

struct Filter {
  spdlog::level::level_enum overall = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;

  // The longest directive that is a prefix of the target wins ("velmoran_core" covers
  // "velmoran_core::policy").
  spdlog::level::level_enum level_for(std::string_view target) const {
    const std::string* best = nullptr;
    auto level = overall;
    for (const auto& [name, l] : targets) {
      if (target.substr(0, name.size()) == name && (!best || name.size() > best->size())) {
        best = &name;
        level = l;
      }
    }
    return level;
  }
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static const std::map<std::string_view, spdlog::level::level_enum> kLevels = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kLevels.find(lower);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

// Comma-separated directives, each a level, a target (everything from it on) or target=level;
// empty directives are skipped. Nothing when any directive is malformed.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view target = item.substr(0, eq);
    if (target.empty() ||
        std::find_if_not(target.begin(), target.end(), is_target_char) != target.end()) {
      return std::nullopt;
    }
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.overall = *level;
      } else {
        f.targets.insert_or_assign(std::string(item), spdlog::level::trace);
      }
    } else if (auto level = parse_level(item.substr(eq + 1))) {
      f.targets.insert_or_assign(std::string(target), *level);
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

// One file per day: the configured name, a dot and the date ("app.log.2026-12-14").
struct DottedDateFileName {
  static spdlog::filename_t calc_filename(const spdlog::filename_t& filename, const std::tm& now) {
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &now);
    return filename + "." + date;
  }
};

}  // namespace

std::filesystem::path daily_file_for(const std::filesystem::path& configured, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return DottedDateFileName::calc_filename(configured.string(), local);
}

namespace {

// Flushes every logger a second after a line was written, and sleeps while none is: an idle
// program does not wake up to flush nothing.
class Flusher {
 public:
  void written() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [this] { return pending_; })) {
      // The lines of the next second go out with this one.
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      pending_ = false;
      lock.unlock();
      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& lg) { lg->flush(); });
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::jthread thread_{[this](std::stop_token stop) { run(std::move(stop)); }};
};

// The last sink of every logger: tells the flusher that a line was written.
class WrittenMark final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit WrittenMark(Flusher& flusher) : flusher_(flusher) {}

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { flusher_.written(); }
  void flush_() override {}

 private:
  Flusher& flusher_;
};

struct Registry {
  std::mutex mu;
  Filter filter;
  std::vector<spdlog::sink_ptr> sinks;
  bool async = false;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%f%z %^%l%$ %n: %v";

std::shared_ptr<spdlog::logger> make_logger(Registry& r, std::string_view target) {
  std::shared_ptr<spdlog::logger> lg;
  if (r.async) {
    lg = std::make_shared<spdlog::async_logger>(std::string(target), r.sinks.begin(), r.sinks.end(),
                                                spdlog::thread_pool(),
                                                spdlog::async_overflow_policy::block);
  } else {
    lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  }
  lg->set_level(r.filter.level_for(target));
  lg->set_pattern(kPattern);
  lg->flush_on(spdlog::level::warn);
  // Registered so that the periodic flush reaches it.
  spdlog::drop(std::string(target));
  spdlog::register_logger(lg);
  return lg;
}

}  // namespace

common::Status init_logging(const LogOptions& options) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::optional<Filter> filter;
  if (!options.env_var.empty()) {
    if (const char* env = std::getenv(options.env_var.c_str())) filter = parse_filter(env);
  }
  if (!filter) filter = parse_filter(options.default_filter);
  r.filter = filter.value_or(Filter{});
  r.sinks.clear();
  if (options.stdout_sink) {
    // Set but empty keeps colours.
    if (const char* no_color = std::getenv("NO_COLOR"); no_color && *no_color) {
      r.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    } else {
      r.sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    }
  }
  common::Status status;
  if (options.daily_file) {
    try {
      // The log file must not leak into child processes (a restarted instance would hold it).
      spdlog::file_event_handlers handlers;
      handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file) ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
      };
      r.sinks.push_back(
          std::make_shared<spdlog::sinks::daily_file_sink<std::mutex, DottedDateFileName>>(
              options.daily_file->string(), 0, 0, false, 0, handlers));
    } catch (const spdlog::spdlog_ex& e) {
      status =
          common::Error{"opening the daily log " + options.daily_file->string() + ": " + e.what()};
    }
  }
  r.async = options.async;
  if (r.async) spdlog::init_thread_pool(8192, 1);
  // Made after spdlog's own registry, so it ends before it.
  static Flusher flusher;
  r.sinks.push_back(std::make_shared<WrittenMark>(flusher));
  // Loggers made before set-up move to the new sinks and levels in place, so callers that
  // keep a logger (function-local statics) follow too.
  for (auto& [name, lg] : r.loggers) {
    if (r.async) {
      lg = make_logger(r, name);
    } else {
      lg->sinks() = r.sinks;
      lg->set_level(r.filter.level_for(name));
      lg->set_pattern(kPattern);
    }
  }
  return status;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  if (r.sinks.empty()) r.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto lg = make_logger(r, target);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

}  // namespace common
