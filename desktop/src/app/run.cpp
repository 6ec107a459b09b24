#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <atomic>
#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/launch.h"
#include "app/logging.h"
#include "app/panic.h"
#include "app/subsystems.h"
#include "app/task_runtime.h"
#include "app/webview_hooks.h"
#include "app/wiring.h"
#include "base/app_clock.h"
#include "base/data_folder.h"
#include "base/ports/gateway_probes.h"
#include "common/log.h"
#include "desktop_ui/app_config.h"
#include "platform/app_folders.h"
#include "platform/instance_lock.h"
#include "platform/large_stack.h"
#include "webview/browser/browser_shell.h"
#include "webview/gtk/gtk_shell.h"

namespace app {

namespace {

// Write end of the pipe that the termination-signal handler pokes.
int g_stop_fd = -1;

std::optional<platform::InstanceLock> take_instance_lock(int max_attempts) {
  for (int n = 1; n <= max_attempts; ++n) {
    if (auto lock = platform::InstanceLock::try_acquire(platform::app_data_dir())) {
      if (n >= 2) log()->info("Single-instance lock acquired on attempt {}", n);
      return lock;
    }
    if (n < max_attempts) {
      log()->info("Restart: waiting for old instance to release lock (attempt {}/{})", n,
                  max_attempts);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  return std::nullopt;
}

// The pages' policy names the gateway where the chat really reaches it.
desktop_ui::AssetResponse page_asset(std::string_view path, bool bridge_over_http) {
  return desktop_ui::serve_asset(path, bridge_over_http, base::gateway_port());
}

// The application is made after its shell; the shell's calls reach it once it is.
std::atomic<App*> g_app{nullptr};

common::Result<std::unique_ptr<shell::Shell>> build_shell(Backend backend, bool restarting) {
  if (backend == Backend::Gtk) {
    return shell::make_gtk_shell(
        shell::GtkShellOptions{[](std::string_view path) { return page_asset(path, false); },
                               webview_data_dir(),
                               [](bool released) {
                                 if (App* app = g_app.load())
                                   handle_main_page_released(*app, released);
                               },
                               {}});
  }
  auto port = choose_browser_port(std::getenv("QUENMARLE_BROWSER_PORT"));
  if (!port)
    log()->warn("{}; using port {}", common::chained_text(port.error()),
                shell::kDefaultBrowserPort);
  auto browser = shell::make_browser_shell(shell::BrowserShellOptions{
      [](std::string_view path) { return page_asset(path, true); }, &std::cout,
      port.value_or(shell::kDefaultBrowserPort), platform::app_data_dir(), restarting});
  if (!browser) return browser.error();
  return std::unique_ptr<shell::Shell>(std::move(*browser));
}

bool daily_log_exists(const std::filesystem::path& logs) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    if (entry.path().filename().string().starts_with("app")) return true;
  }
  return false;
}

// Ends the process without running static destructors: tasks still running are abandoned.
[[noreturn]] void finish(int code) {
  log()->flush();
  spdlog::shutdown();
  std::cout.flush();
  std::_Exit(code);
}

}  // namespace

int run(int argc, char** argv) {
  const std::string version(desktop_ui::app_config().version);
  // Without a per-user folder there is nowhere safe for tokens, the store or the logs; a
  // folder relative to wherever we were started would scatter them.
  if (auto base = platform::app_folders_base(); !base) {
    show_message_box("Quenmarle — Startup Error",
                     "Quenmarle failed to start.\n\nError: no folder for the application's data "
                     "can be found: " +
                         common::chained_text(base.error()));
    finish(1);
  }
  auto logs = platform::logs_dir();
  install_panic_hook(logs);
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);

  common::LogOptions log_options;
  log_options.default_filter = "info,dravimor_velmoran_app_lib=debug";
  log_options.env_var = "QUENMARLE_LOG";
  log_options.daily_file = logs / "app.log";
  log_options.stdout_sink = false;
  log_options.async = true;
  auto logging = common::init_logging(log_options);
  if (!logging || !daily_log_exists(logs)) {
    report_panic(logging ? "failed to open the daily log in " + logs.string()
                         : common::chained_text(logging.error()));
    finish(101);
  }
  // Flushed line by line (on the writer thread), so a crash or kill loses nothing.
  log()->flush_on(spdlog::level::trace);
  base::mark_app_started();
  log()->info("Quenmarle starting — version {}", version);
  log()->info("Logs directory: {}", logs.string());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int attempts = 1;
  bool restarting = false;
  for (const auto& a : args) {
    if (a == "--restarting") restarting = true;
  }
  if (restarting) attempts = 5;
  // A second instance must not clear the caches of, or rewrite the vault under, the first.
  auto lock = take_instance_lock(attempts);
  if (!lock) {
    log()->info("Another Quenmarle instance is already running — activating it and exiting");
    (void)platform::activate_running_instance(platform::app_data_dir());
    finish(0);
  }

  clear_webview_cache_on_upgrade(webview_data_dir(), version);
  base::secure_data_folder();
  cleanup_legacy_vault_seeds();

  // The application context (windows, policy, grants) is checked once on a big stack, as its
  // generated tables are large; a failure there is fatal with its own exit code.
  bool context_ok = false;
  auto context_thread = platform::run_on_large_stack(8 * 1024 * 1024, [&context_ok] {
    try {
      context_ok = desktop_ui::find_window("main") != nullptr;
    } catch (...) {
      context_ok = false;
    }
  });
  if (!context_thread) {
    report_panic("unable to create thread with 8MiB stack");
    finish(101);
  }
  if (!context_ok) {
    report_panic("the application context has no main window");
    std::cerr << "the generated application context panicked during creation" << std::endl;
    finish(101);
  }

  auto backend = choose_backend(args, std::getenv("QUENMARLE_BACKEND"), std::getenv("DISPLAY"));
  auto built = build_shell(backend, restarting);
  if (!built) {
    const std::string why = common::chained_text(built.error());
    log()->error("Failed to start the desktop shell: {}", why);
    report_startup_error(logs, why);
    finish(1);
  }
  shell::Shell& shell = **built;
  set_message_box([&shell](const std::string& caption, const std::string& text) {
    shell.message_box(caption, text);
  });

  TaskRuntime runtime;
  App app(shell, runtime);
  g_app = &app;
  CommandTable table = build_command_table();
  Dispatcher dispatcher(app, table);

  shell.set_hooks(make_hooks(app, dispatcher, [](const std::string& error) {
    report_panic("Failed to setup app: " + error);
    finish(101);
  }));

  auto listening = lock->listen_for_activation([&shell] {
    shell.post([&shell] {
      log()->info("Another instance asked for the main window");
      if (!shell.has_window("main")) return;
      (void)shell.show_window("main");
      (void)shell.unminimize_window("main");
      (void)shell.focus_window("main");
    });
  });
  if (!listening) log()->warn("activation socket: {}", common::chained_text(listening.error()));

  // A session ending (or Ctrl+C) leaves like the tray's quit: through the exit event's clean-up.
  // The handler only writes to a pipe (libraries start threads before main, so blocking the
  // signals everywhere is not possible); a thread turns that into an exit request.
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) == 0) {
    g_stop_fd = stop_pipe[1];
    struct sigaction action {};
    action.sa_handler = +[](int) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(g_stop_fd, &b, 1);
    };
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    std::thread([&shell, fd = stop_pipe[0]] {
      char b = 0;
      while (::read(fd, &b, 1) < 0 && errno == EINTR) {
      }
      log()->info("termination signal — quitting");
      shell.exit(0);
    }).detach();
  }

  int code = shell.run();
  lock.reset();
  finish(code);
}

}  // namespace app
