/*
 * Attaches an extra ring-buffer sink to a named logger for the lifetime of the object and detaches
 * that sink again on destruction. Every query reads the buffer's formatted lines at that moment,
 * so each one reflects everything logged up to the call.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/log.h"

namespace testing_support {

// Keeps what one logger target writes while it lives, level name first ("info: ...").
class LogCapture {
 public:
  explicit LogCapture(const std::string& target)
      : logger_(common::logger(target)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l: %v");
    // The logger is shared, so the destructor removes only this sink and leaves the others in
    // place.
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has(const std::string& line) const {
    auto all = lines();
    // Matches with and without a trailing newline, whichever way the formatted line ends.
    return std::find(all.begin(), all.end(), line + "\n") != all.end() ||
           std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count_starting(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::string text() const {
    std::string all;
    // Lines are joined as they are, with no separator added.
    for (const auto& l : lines()) all += l;
    return all;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace testing_support
