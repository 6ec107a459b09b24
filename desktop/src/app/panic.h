#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace app {

// Shows an error box and waits until it is closed. Until the shell sets its own, the box is
// written to standard error.
using MessageBoxFn = std::function<void(const std::string& caption, const std::string& text)>;
void set_message_box(MessageBoxFn fn);
void show_message_box(const std::string& caption, const std::string& text);

// Local time as "%Y-%m-%d %H:%M:%S.mmm".
std::string panic_timestamp();

// The PANIC record (leading line feed included).
std::string panic_record(std::string_view timestamp, std::string_view location,
                         std::string_view payload, std::string_view backtrace);
std::string startup_error_record(std::string_view timestamp, std::string_view error);

// Routes every unrecoverable error (an uncaught exception on any thread, a crash signal) to
// report_panic with `logs_dir` as the place of "panic.log".
void install_panic_hook(const std::filesystem::path& logs_dir);

// The message of the exception being handled; "(unknown payload)" when it carries none. Only
// inside a catch block.
std::string current_exception_text();

// Start-up is over: from here on a panic is a failure while running, not a failed start.
void mark_app_running();

// What follows the panic: the process ends, or only the failing task did.
enum class PanicEnd { Process, Task };

// The fatal-error box's text for what happened.
std::string fatal_box_text(const std::filesystem::path& panic_log, bool running, PanicEnd end);

// Appends the PANIC record to "panic.log" and shows the fatal-error box. Returns; ending the
// failing thread or process is the caller's business, and `end` says which it does.
void report_panic(std::string_view payload, std::string_view location = {},
                  PanicEnd end = PanicEnd::Process);

// The STARTUP ERROR record and box of a shell that could not be built.
void report_startup_error(const std::filesystem::path& logs_dir, std::string_view error);

}  // namespace app
