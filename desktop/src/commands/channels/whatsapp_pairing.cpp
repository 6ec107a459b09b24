#include "commands/channels/whatsapp_pairing.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "commands/channels/checks.h"
#include "commands/channels/logging.h"
#include "common/fs.h"
#include "common/redact.h"
#include "common/text.h"
#include "platform/app_folders.h"
#include "platform/process.h"

namespace channels {

namespace {

using namespace std::chrono_literals;

constexpr auto kCliLimit = 30s;
// How long the command waits for the login to show something to scan or type.
constexpr auto kFirstOutputLimit = 20s;

// The running login, ended when its limit passes, when a new pairing starts or at exit.
struct LoginSlot {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
  std::jthread watch;
};
LoginSlot& slot() {
  static LoginSlot s;
  return s;
}

std::filesystem::path output_path() {
  return platform::app_data_dir() / "whatsapp-pairing.out";
}

common::Result<base::CliRunResult> run_cli(const std::filesystem::path& cli,
                                           std::vector<std::string> args) {
  auto command = base::dravimor_cli_env(cli);
  command.args = std::move(args);
  command.timeout = kCliLimit;
  return base::run_cli_command(command);
}

// A run that could not start, or that ran over its limit (its group is ended then).
std::optional<std::string> run_failure(const common::Result<base::CliRunResult>& run) {
  if (!run) return common::chained_text(run.error());
  if (run->timed_out) return std::string("no answer within 30 s");
  return std::nullopt;
}

bool shows_something(const std::string& output) {
  const std::string l = lower(output);
  return l.find("pairing code") != std::string::npos || l.find("linked") != std::string::npos ||
         l.find("qr") != std::string::npos;
}

}  // namespace

void end_whatsapp_login() {
  std::jthread watch;
  {
    std::lock_guard lock(slot().mutex);
    watch = std::move(slot().watch);
  }
  if (watch.joinable()) {
    watch.request_stop();
    watch.join();
  }
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(slot().mutex);
    child = std::exchange(slot().child, std::nullopt);
  }
  // Destroying it kills and reaps a login still running.
}

common::Result<std::string> start_whatsapp_pairing(const Ports& ports) {
  ports.sync_gateway_auth_token();
  auto cli = base::managed_dravimor_cmd();
  if (!cli) return common::Error{"Velmoran-managed Dravimor CLI not found. Run setup first."};

  auto enabled = run_cli(*cli, {"plugins", "enable", "whatsapp"});
  if (auto why = run_failure(enabled))
    return common::Error{"Failed to enable whatsapp plugin: " + *why};
  if (enabled->exit_code != 0) {
    std::string err = common::lossy_utf8(enabled->stderr_bytes);
    if (err.find("already enabled") == std::string::npos) {
      return common::Error{"Failed to enable whatsapp plugin: " + err};
    }
  }
  auto restarted = run_cli(*cli, {"gateway", "restart"});
  if (auto why = run_failure(restarted)) {
    return common::Error{"Failed to restart gateway after enabling whatsapp: " + *why};
  }
  if (restarted->exit_code != 0) {
    log()->info(
        "start_whatsapp_pairing: gateway restart returned non-zero (may already be stopped), "
        "continuing");
  }
  ports.pause(2s);

  end_whatsapp_login();
  auto out = output_path();
  std::error_code ec;
  std::filesystem::remove(out, ec);
  platform::SpawnOptions options;
  options.env = base::dravimor_cli_env(*cli).env;
  for (auto& kv : ports.agent_child_env()) options.env.push_back(std::move(kv));
  options.output_file = out;
  options.null_stdin = true;
  auto child = platform::ChildProcess::spawn(
      {cli->string(), "channels", "login", "--channel", "whatsapp", "--verbose"}, options);
  if (!child) return common::caused_by("Failed to open WhatsApp pairing", child.error());
  log()->info("start_whatsapp_pairing: login started (pid {}), output shown in the Channels screen",
              child->pid());

  std::string output;
  bool ended = false;
  {
    std::lock_guard lock(slot().mutex);
    slot().child.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + kFirstOutputLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      ended = slot().child->try_wait().has_value();
      output = common::lossy_utf8(common::read_file(out).value_or(""));
      if (ended || shows_something(output)) break;
      std::this_thread::sleep_for(200ms);
    }
    slot().watch = std::jthread([](std::stop_token stop) {
      const auto deadline = std::chrono::steady_clock::now() + kWhatsAppLoginLimit;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
      }
      if (stop.stop_requested()) return;
      std::lock_guard lock(slot().mutex);
      if (slot().child && !slot().child->try_wait()) {
        log()->info("start_whatsapp_pairing: login still waiting after 5 minutes, ended");
        slot().child.reset();
      }
    });
  }
  output = common::redact_secrets(std::string(common::trim_unicode_space(output)));
  std::string message = ended ? "WhatsApp pairing finished. Its output:"
                              : "WhatsApp pairing started. Scan the QR code, or enter the pairing "
                                "code, with your phone.";
  if (!output.empty()) message += "\n\n" + output;
  return message;
}

}  // namespace channels
