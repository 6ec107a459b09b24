/*
 * Records unrecoverable errors in "panic.log" under the logs folder and shows an error box.
 * install_panic_hook stores that folder, plus a fixed-size C copy for the signal handler, and
 * installs a terminate handler and crash-signal handlers. The terminate path and report_panic
 * format a timestamped record with a backtrace, append it and show a box whose text depends on
 * whether mark_app_running has been called. The box routine set by set_message_box is shared under
 * its own mutex; until one is set, boxes go to standard error.
 */
#include "app/panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.h"
#include "platform/backtrace.h"

namespace app {

namespace {

std::mutex g_box_mutex;
MessageBoxFn g_box;

std::mutex g_path_mutex;
// Empty until install_panic_hook runs; while empty, report_panic writes no record but still shows
// the box.
std::filesystem::path g_logs_dir;
// A copy for the signal handler, which may not allocate.
char g_panic_log_cstr[4096];

// A folder that cannot be made or a log that cannot be opened drops the record without any report.
void append_to_panic_log(const std::filesystem::path& logs_dir, const std::string& record) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  // Each record has its own append-mode open, so simultaneous records do not overwrite.
  int fd =
      ::open((logs_dir / "panic.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)common::write_all(fd, record);
  ::close(fd);
}

// Uses only the precomputed path and fixed strings, with no timestamp formatting. It then restores
// the default action and raises the signal again, so the process still ends by that signal.
void crash_signal_handler(int sig) {
  int fd = ::open(g_panic_log_cstr, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)common::write_all(
        fd, "\n=== PANIC at (signal) ===\nLocation: (unknown location)\nPayload:  ");
    (void)common::write_all(fd, strsignal(sig));
    (void)common::write_all(fd, "\nBacktrace:\n");
    void* frames[64];
    // At most 64 frames; backtrace_symbols_fd writes them straight to the descriptor.
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void terminate_handler() {
  std::string payload = "(unknown payload)";
  if (auto ex = std::current_exception()) {
    try {
      // Rethrowing puts the exception inside a catch block, which current_exception_text requires.
      std::rethrow_exception(ex);
    } catch (...) {
      payload = current_exception_text();
    }
  }
  report_panic(payload);
  // _Exit skips static destructors and atexit handlers after the report.
  std::_Exit(101);
}

// Stays false during start-up, so every panic before mark_app_running reads as a failed start.
std::atomic<bool> g_running{false};

}  // namespace

void mark_app_running() {
  g_running.store(true);
}

// Not running gives "failed to start" whatever `end` is; running with Process gives "stopped";
// running with Task gives "still running".
std::string fatal_box_text(const std::filesystem::path& panic_log, bool running, PanicEnd end) {
  std::string what = "Quenmarle failed to start.";
  if (running && end == PanicEnd::Process) {
    what = "Quenmarle stopped after an unexpected error.";
  } else if (running) {
    what =
        "Quenmarle met an unexpected error. It is still running, but the action that failed did "
        "not finish.";
  }
  return what + "\n\nA diagnostic log was written to:\n" + panic_log.string() +
         "\n\nPlease share this file when reporting the issue.";
}

void set_message_box(MessageBoxFn fn) {
  std::lock_guard lock(g_box_mutex);
  g_box = std::move(fn);
}

void show_message_box(const std::string& caption, const std::string& text) {
  MessageBoxFn box;
  {
    std::lock_guard lock(g_box_mutex);
    // The routine is copied out under the lock and called outside it, so a box that waits until
    // closed does not block set_message_box.
    box = g_box;
  }
  if (box) {
    box(caption, text);
  } else {
    std::cerr << caption << "\n" << text << std::endl;
  }
}

std::string panic_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // Keeps only the sub-second part: 1234567 ms gives 567, and {:03} turns 5 into "005".
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", buf, millis);
}

std::string panic_record(std::string_view timestamp, std::string_view location,
                         std::string_view payload, std::string_view backtrace) {
  std::string record =
      fmt::format("\n=== PANIC at {} ===\nLocation: {}\nPayload:  {}\nBacktrace:\n", timestamp,
                  location.empty() ? "(unknown location)" : location,
                  payload.empty() ? "(unknown payload)" : payload);
  record += backtrace;
  // The guaranteed newline plus the next record's leading one leaves a blank line between records.
  if (!record.ends_with('\n')) record += '\n';
  return record;
}

std::string startup_error_record(std::string_view timestamp, std::string_view error) {
  return fmt::format("\n=== STARTUP ERROR at {} ===\nError: {}\n", timestamp, error);
}

void install_panic_hook(const std::filesystem::path& logs_dir) {
  {
    std::lock_guard lock(g_path_mutex);
    g_logs_dir = logs_dir;
    auto path = (logs_dir / "panic.log").string();
    // snprintf truncates a path longer than 4095 bytes and always ends the copy with a NUL.
    std::snprintf(g_panic_log_cstr, sizeof g_panic_log_cstr, "%s", path.c_str());
  }
  std::set_terminate(terminate_handler);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, crash_signal_handler);
}

std::string current_exception_text() {
  try {
    // Rethrows the exception being handled; there must be one.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "(unknown payload)";
  } catch (...) {
    return "(unknown payload)";
  }
}

void report_panic(std::string_view payload, std::string_view location, PanicEnd end) {
  std::filesystem::path logs_dir;
  {
    std::lock_guard lock(g_path_mutex);
    logs_dir = g_logs_dir;
  }
  // The backtrace is taken here, so its first frames are the reporting code's own.
  auto record = panic_record(panic_timestamp(), location, payload, platform::capture_backtrace());
  if (!logs_dir.empty()) append_to_panic_log(logs_dir, record);
  show_message_box("Quenmarle — Fatal Error",
                   fatal_box_text(logs_dir / "panic.log", g_running.load(), end));
}

// Does not rely on install_panic_hook: the folder is given and append_to_panic_log creates it.
void report_startup_error(const std::filesystem::path& logs_dir, std::string_view error) {
  append_to_panic_log(logs_dir, startup_error_record(panic_timestamp(), error));
  show_message_box("Quenmarle — Startup Error",
                   "Quenmarle failed to start.\n\nError: " + std::string(error) +
                       "\n\nA diagnostic log was written to:\n" +
                       (logs_dir / "panic.log").string() +
                       "\n\nPlease share this file when reporting the issue.");
}

}  // namespace app
