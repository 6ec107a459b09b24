// Times every Sync command's body as the dispatcher runs it on the UI thread, in a temporary
// home: median and worst of many runs. A Sync command never waits, so the worst stays small.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/task_runtime.h"
#include "support/capture.h"
#include "support/recording_shell.h"

int main(int argc, char** argv) {
  // Number of timed runs per command, 50 when no argument is given.
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  // mkdtemp fills in the X's of this buffer in place, so `home` points into `tmpl`.
  char tmpl[] = "/tmp/qm-bench-sync-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) return 1;
  std::string h(home);
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);

  // The environment is set before any app object is built, so everything they derive from HOME and
  // the XDG folders lands in the temporary home.
  testing_support::RecordingShell shell;
  app::TaskRuntime runtime;
  app::App application(shell, runtime);
  auto table = app::build_command_table();
  // Arguments for the commands that need them; every other command gets an empty JSON object.
  const std::map<std::string, common::Json> payloads = {
      {"save_vault_entry", {{"envVar", "QM_BENCH"}, {"value", "secret-value"}}},
      {"delete_vault_entry", {{"envVar", "QM_BENCH"}}},
      {"get_vault_value", {{"envVar", "QM_BENCH"}}},
      {"set_autostart_enabled", {{"enabled", false}}},
      {"frontend_log", {{"message", "bench"}}},
      {"log_legacy_consent", {{"decision", "declined"}}},
  };
  std::printf("%-32s %12s %12s  (%d runs)\n", "command", "median us", "worst us", runs);
  for (const auto& name : table.names()) {
    const auto* command = table.find(name);
    // Only commands marked Sync are timed; all others are skipped.
    if (command->exec != app::Exec::Sync) continue;
    auto it = payloads.find(name);
    common::Json payload = it == payloads.end() ? common::Json::object() : it->second;
    std::vector<double> us;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
      // A new capture for each run, so one run's reply cannot be mistaken for another's.
      testing_support::Capture capture;
      auto start = std::chrono::steady_clock::now();
      // Only this call is timed, and it runs on this thread, the way the dispatcher runs a Sync
      // command.
      command->run(application, capture.call(name, payload));
      auto end = std::chrono::steady_clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      // A reply whose first element is false marks the command as answered with an error; its time
      // still counts.
      if (auto reply = capture.peek(); reply && !reply->first) ok = false;
    }
    std::sort(us.begin(), us.end());
    // With 50 runs the median is us[25], the upper of the two middle values; the worst is the
    // largest after sorting.
    std::printf("%-32s %12.1f %12.1f%s\n", name.c_str(), us[us.size() / 2], us.back(),
                ok ? "" : "  (answered with an error)");
  }
  std::filesystem::remove_all(home);
  return 0;
}
