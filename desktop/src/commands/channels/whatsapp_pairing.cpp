#include "commands/channels/whatsapp_pairing.h"

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/supervision/line_stream.h"
#include "base/supervision/run_output.h"
#include "base/supervision/sandboxed_run.h"
#include "commands/channels/checks.h"
#include "commands/channels/logging.h"
#include "common/fs.h"
#include "common/redact.h"
#include "common/text.h"
#include "platform/app_folders.h"

namespace channels {

namespace {

using namespace std::chrono_literals;

constexpr auto kCliLimit = 30s;
// How long the command waits for the login to show something to scan or type.
constexpr auto kFirstOutputLimit = 20s;

// What the login printed, kept in memory only (it holds the pairing code) and read as it
// streams by a reader of its own; a runaway login cannot make us keep more than the cap.
constexpr std::size_t kOutputCap = 256 * 1024;

struct LoginOutput {
  std::mutex mutex;
  std::string text;
  bool done = false;  // read to its end: a result taken before could miss its last lines
};

// The login, ended when its limit passes, when a new pairing starts, when the user declines
// and at every exit. Its exit status stays for the card to read.
struct LoginSlot {
  std::mutex mutex;
  std::optional<base::KeptChild> child;
  std::optional<int> exit_code;
  bool ended_by_us = false;
  std::shared_ptr<LoginOutput> output;
};
LoginSlot& slot() {
  static LoginSlot s;
  return s;
}

// Where earlier versions kept the output; a code left there is removed.
std::filesystem::path legacy_output_path() {
  return platform::app_data_dir() / "whatsapp-pairing.out";
}

// Until every holder of the pipe is gone: the login and what it started end with it.
void keep_output(common::UniqueFd pipe, std::shared_ptr<LoginOutput> output) {
  base::LineReader lines(std::move(pipe), base::kLineCap);
  while (auto line = lines.next()) {
    std::lock_guard lock(output->mutex);
    if (output->text.size() >= kOutputCap) continue;
    output->text += first_bytes(line->text, kOutputCap - output->text.size());
    output->text += '\n';
  }
  std::lock_guard lock(output->mutex);
  output->done = true;
}

std::string read_output(bool* read_to_end = nullptr) {
  std::shared_ptr<LoginOutput> output;
  {
    std::lock_guard lock(slot().mutex);
    output = slot().output;
  }
  if (!output) return {};
  std::string text;
  {
    std::lock_guard lock(output->mutex);
    text = output->text;
    if (read_to_end) *read_to_end = output->done;
  }
  return common::redact_secrets(std::string(common::trim_unicode_space(common::lossy_utf8(text))));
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

// Notes the exit status of a login that ended, by itself or at its limit. Needs the slot's
// lock.
void note_exit(LoginSlot& s) {
  if (!s.child || s.exit_code) return;
  s.exit_code = s.child->try_wait();
  if (s.child->ended_at_limit()) {
    s.ended_by_us = true;
    s.child.reset();
    s.exit_code.reset();
  }
}

}  // namespace

void end_whatsapp_login() {
  std::optional<base::KeptChild> child;
  {
    std::lock_guard lock(slot().mutex);
    note_exit(slot());
    if (slot().child && !slot().exit_code) {
      slot().ended_by_us = true;
      log()->info("end_whatsapp_login: ending the login (pid {})", slot().child->pid());
    }
    child = std::exchange(slot().child, std::nullopt);
  }
  // Destroying it ends the login and reaps it.
}

common::Json whatsapp_login_progress() {
  std::string state;
  std::optional<int> code;
  {
    std::lock_guard lock(slot().mutex);
    note_exit(slot());
    code = slot().exit_code;
    if (slot().child && !code) {
      state = "running";
    } else if (slot().ended_by_us) {
      state = "ended";
    } else if (!slot().child && !code) {
      state = "none";
    }
  }
  bool read_to_end = true;
  std::string output = state == "none" ? std::string() : read_output(&read_to_end);
  if (state.empty() && !read_to_end) state = "running";
  if (state.empty()) state = *code == 0 && login_says_linked(output) ? "linked" : "failed";
  common::Json result{{"state", state}, {"output", output}};
  if (code) result["exit"] = exit_status_text(*code);
  return result;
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
      return common::Error{"Failed to enable whatsapp plugin: " +
                           base::output_tail(err, enabled->stderr_dropped)};
    }
  }
  // Our own gateway child re-reads its config; the platform's CLI cannot find a sandboxed one.
  if (auto reloaded = ports.reload_gateway(); !reloaded) {
    log()->info(
        "start_whatsapp_pairing: no reload ({}); WhatsApp starts with the next gateway start",
        common::chained_text(reloaded.error()));
  }
  ports.pause(2s);

  end_whatsapp_login();
  std::error_code ec;
  std::filesystem::remove(legacy_output_path(), ec);
  base::SandboxedRun spec;
  // The agent could have changed the CLI: it runs in the CLI's sandbox like every other call.
  spec.argv = {cli->string(), "channels", "login", "--channel", "whatsapp", "--verbose"};
  spec.env = base::dravimor_cli_env(*cli).env;
  for (auto& kv : ports.agent_child_env()) spec.env.push_back(std::move(kv));
  spec.limit = kWhatsAppLoginLimit;
  auto child = base::start_kept(spec);
  if (!child) return common::caused_by("Failed to open WhatsApp pairing", child.error());
  auto kept_output = std::make_shared<LoginOutput>();
  try {
    std::thread(keep_output, child->take_output(), kept_output).detach();
  } catch (const std::system_error& e) {
    child->end();
    return common::Error{"Failed to open WhatsApp pairing", std::string("no reader: ") + e.what()};
  }
  log()->info("start_whatsapp_pairing: login started (pid {}), output shown in the Channels screen",
              child->pid());

  {
    std::lock_guard lock(slot().mutex);
    slot().child.emplace(std::move(*child));
    slot().exit_code.reset();
    slot().ended_by_us = false;
    slot().output = std::move(kept_output);
  }
  // The first thing worth showing; the card follows the rest through the login's progress.
  std::string output;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + kFirstOutputLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto progress = whatsapp_login_progress();
    ended = progress["state"] != "running";
    output = progress["output"].get<std::string>();
    if (ended || shows_something(output)) break;
    std::this_thread::sleep_for(200ms);
  }
  std::string message = ended ? "WhatsApp pairing finished. Its output:"
                              : "WhatsApp pairing started. Scan the QR code, or enter the pairing "
                                "code, with your phone.";
  if (!output.empty()) message += "\n\n" + output;
  return message;
}

}  // namespace channels
