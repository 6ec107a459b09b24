/*
 * Drives Telegram pairing for the desktop app through one process-wide onboarding session, which
 * records when onboarding began and whether a status probe has since shown the channel active.
 * Start opens the session and runs the post-setup handshake. Each poll lists pending pairing
 * requests through the agent CLI, approves the one picked, and probes channel status to answer
 * idle, waiting, connected, expired or error. Manual approval runs the same approve command for a
 * code the user typed, and user-id authorisation rewrites the allow list and the main session's
 * delivery route before restarting the gateway. The session is read and written only under its own
 * mutex, polls are serialized by a second mutex, and only a probe that reports the runtime active
 * sets connected.
 */
#include "commands/channels/telegram_onboarding.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault.h"
#include "base/supervision/run_output.h"
#include "commands/channels/checks.h"
#include "commands/channels/logging.h"
#include "commands/channels/probe.h"
#include "commands/channels/setup_flow.h"
#include "common/fs.h"
#include "common/text.h"

namespace channels {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// started_at is measured against kOnboardingWindow on the steady clock; connected stays true until
// start replaces the session or cancel clears it.
struct Session {
  Clock::time_point started_at;
  bool connected = false;
};

// Function-local statics are built on first use; every read or write of session() below happens
// under this lock.
std::mutex& session_mutex() {
  static std::mutex m;
  return m;
}
// Empty means no onboarding is under way, which poll reports as idle.
std::optional<Session>& session() {
  static std::optional<Session> s;
  return s;
}
// One poll at a time: a slow poll must not meet the next one at the same pending request.
std::mutex& poll_mutex() {
  static std::mutex m;
  return m;
}

// A no-op when the session was cancelled in the meantime: poll drops the session lock while the
// CLI and probes run, so a cancel can land between its check and this call.
void mark_connected() {
  std::lock_guard lock(session_mutex());
  if (session()) session()->connected = true;
}

// Why the CLI refused, in its own words wherever it wrote them; its exit status when it said
// nothing.
std::string refusal_reason(const base::CliRunResult& ran) {
  // Always counts stdout among the CLI's words here, whereas poll's failed listing passes
  // WhenStderrSaysNothing.
  const std::string why = base::run_error_text(ran, base::StdoutInError::Always);
  // A silent refusal reads, for example, "the command gave no reason (" plus exit_status_text of
  // the code plus ")".
  if (why.empty()) return "the command gave no reason (" + exit_status_text(ran.exit_code) + ")";
  return why;
}

common::Json status(std::string_view phase, std::string_view message) {
  return common::Json{{"phase", phase}, {"message", message}};
}

// The environment is rebuilt from the agent paths and a fresh vault read on each call, so a secret
// saved between polls reaches the next command.
base::CliCommand pairing_command(const std::filesystem::path& cli, std::vector<std::string> args,
                                 std::chrono::milliseconds timeout) {
  base::AgentEnvBundle bundle{cli.string(), base::agent_home_string(),
                              base::path_text(base::agent_config_path()),
                              base::path_text(base::agent_state_dir()), base::read_vault().entries};
  auto command = base::apply_agent_env(bundle);
  // Assigning args replaces any arguments apply_agent_env may have set.
  command.args = std::move(args);  // one argument each, never a shell line
  command.timeout = timeout;
  return command;
}

// "<label>: timed out after 10s" or "<label>: <cause>".
common::Result<base::CliRunResult> run_labelled(const CliRunner& run,
                                                const base::CliCommand& command,
                                                std::string_view label) {
  // A run that could not start keeps its own error under the label; a run that timed out becomes
  // an error even though it returned a result.
  auto result = run(command);
  if (!result) return common::caused_by(label, result.error());
  if (result->timed_out) {
    // duration_cast truncates to whole seconds, so the 10 s pairing timeouts print as "10s".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(command.timeout).count();
    return common::Error{std::string(label) + ": timed out after " + std::to_string(secs) + "s"};
  }
  return result;
}

// The first probe, and a second one 3 s later when the runtime is not up yet.
common::Result<common::Json> settle_probe(const Ports& ports, bool log_retry) {
  // The pause comes before the first probe too, so the runtime gets 3 s after the approval; with
  // the retry, a probe result arrives after about 6 s.
  ports.pause(3s);
  auto first = channel_status_probe(ports, "telegram");
  // A failing first probe is returned at once with no retry.
  if (!first) return first;
  if (runtime_active(*first)) return first;
  if (log_retry)
    log()->info("poll_telegram_pairing: post-approve probe not active yet, retrying in 3s");
  ports.pause(3s);
  auto second = channel_status_probe(ports, "telegram");
  // When the retry probe fails, the first, inactive report is kept rather than the failure.
  return second ? second : first;
}

}  // namespace

// Moving started_at back by more than kOnboardingWindow makes the next poll report expired without
// waiting ten minutes; with no session it does nothing.
void age_onboarding_session_for_tests(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(session_mutex());
  if (session()) session()->started_at -= by;
}

common::Result<common::Json> start_telegram_onboarding(const Ports& ports) {
  {
    std::lock_guard lock(session_mutex());
    // Any earlier session is replaced, so the window restarts and connected goes back to false;
    // the session is set before the handshake and stays set if the handshake fails.
    session() = Session{Clock::now(), false};
  }
  log()->info("start_telegram_onboarding: auto-approve session activated (10 min window)");
  auto report = channel_post_setup_handshake(ports, "telegram");
  if (!report) return report.error();
  auto result = status("waiting", "Open Telegram and send /start to your bot.");
  // The handshake's report travels with the waiting status so the caller sees the channel's state
  // at once.
  result["probe"] = std::move(*report);
  return result;
}

common::Status cancel_telegram_onboarding() {
  std::lock_guard lock(session_mutex());
  session().reset();
  log()->info("cancel_telegram_onboarding: session cancelled");
  return {};
}

common::Result<common::Json> poll_telegram_pairing(const Ports& ports, const CliRunner& run) {
  // Held for the whole poll, CLI runs and probes included, so a second caller waits and then sees
  // what the first one left in the session.
  std::lock_guard poll_lock(poll_mutex());
  {
    std::lock_guard lock(session_mutex());
    if (!session()) return status("idle", "No onboarding session active.");
    if (session()->connected) return status("connected", "Telegram is connected.");
    // Strictly greater, so a poll at exactly 600 s still runs; expiry does not clear the session,
    // and later polls keep answering expired until start or cancel.
    if (Clock::now() - session()->started_at > kOnboardingWindow) {
      return status("expired", "Onboarding session timed out. Please restart setup.");
    }
  }
  // A missing CLI is a plain error rather than a status, so the caller sees it as a failed poll.
  auto cli = base::managed_dravimor_cmd();
  if (!cli) return common::Error{"Dravimor CLI not found."};
  auto listed =
      run_labelled(run, pairing_command(*cli, {"pairing", "list", "telegram", "--json"}, 10s),
                   "poll_telegram:pairing_list");
  if (!listed) return common::caused_by("Failed to list pairing requests", listed.error());
  const std::string out = common::lossy_utf8(listed->stdout_bytes);
  const std::string err = common::lossy_utf8(listed->stderr_bytes);
  // Lowercased only for the substring checks below; out keeps its case for parsing, because a
  // pairing code may hold uppercase letters.
  const std::string combined = lower(out + " " + err);
  log()->info("poll_telegram_pairing: CLI exit={} stdout={} stderr={}",
              exit_status_text(listed->exit_code), first_chars(out, 500), first_chars(err, 500));
  // A list that failed says nothing about pending requests: waiting on it would wait for ever.
  if (listed->exit_code != 0) {
    // The reason is appended only when non-empty; otherwise the message ends with the exit status
    // and the retry advice.
    const std::string why =
        base::run_error_text(*listed, base::StdoutInError::WhenStderrSaysNothing);
    return status("error", "Could not list Telegram pairing requests (" +
                               exit_status_text(listed->exit_code) + ")" +
                               (why.empty() ? "" : ": " + why) + ". Try again or restart setup.");
  }

  // A cut listing is no listing: its requests may lie past the cut.
  if (listed->stdout_dropped > 0) {
    return status("error", std::string("Could not list Telegram pairing requests: ") +
                               base::kOutputTooLarge + ". Try again or restart setup.");
  }
  std::optional<PairingRequest> request;
  // Stdout is trimmed and parsed leniently; an array makes each element a candidate and a single
  // value becomes a one-item list, while text that is not JSON is searched for a bare code with no
  // sender.
  if (auto doc = common::parse_lenient(common::trim_unicode_space(out))) {
    std::vector<common::Json> items;
    if (doc->is_array()) {
      items.assign(doc->begin(), doc->end());
    } else {
      items.push_back(*doc);
    }
    request = pick_pairing_request(items);
  } else if (auto code = pick_pairing_code_from_text(out)) {
    request = PairingRequest{*code, {}};
  }
  // The quotes are part of the search, so "connected" counts only as a JSON-style string literal
  // such as in "state":"connected", whereas "already paired" matches plain prose.
  const bool says_connected = combined.find("\"connected\"") != std::string::npos ||
                              combined.find("already paired") != std::string::npos;
  const bool says_active = combined.find("\"active\"") != std::string::npos;
  log()->info(
      "poll_telegram_pairing: parsed pairing_code={} combined_has_connected={} "
      "combined_has_active={}",
      request ? "Some(\"" + request->code + "\")" : std::string("None"), says_connected,
      says_active);

  // The CLI's words are only a reason to look; the probe decides.
  if (says_connected || says_active) {
    auto report = channel_status_probe(ports, "telegram");
    if (!report) return report.error();
    // An inactive probe does not end the poll: it falls through, so a pending request can still be
    // approved in the same call.
    if (runtime_active(*report)) {
      mark_connected();
      auto result = status("connected", "Telegram is connected and verified.");
      result["probe"] = std::move(*report);
      return result;
    }
  }
  // With nothing pending the session is left untouched and the caller simply polls again.
  if (!request) return status("waiting", "Waiting for your message...");

  // Used only for the logs and the waiting message; the approved field still carries the sender as
  // the CLI gave it, empty or not.
  const std::string who = request->sender.empty() ? "an unnamed Telegram user" : request->sender;
  log()->info("poll_telegram_pairing: found pending code {} from {}, auto-approving", request->code,
              who);
  auto approved = run_labelled(
      run, pairing_command(*cli, {"pairing", "approve", "telegram", request->code}, 10s),
      "poll_telegram:pairing_approve");
  if (!approved) return common::caused_by("Failed to approve pairing", approved.error());
  const std::string a_out = common::lossy_utf8(approved->stdout_bytes);
  const std::string a_err = common::lossy_utf8(approved->stderr_bytes);
  // The automatic path passes false here, while the manual path passes true; anything other than
  // Refused is treated as approved.
  if (judge_approval(approved->exit_code, a_out, a_err, false) == Approval::Refused) {
    const std::string why = refusal_reason(*approved);
    log()->info("poll_telegram_pairing: auto-approve failed: {}", why);
    return status("error", "Auto-approval failed: " + why + ". Try again or restart setup.");
  }
  log()->info("poll_telegram_pairing: pairing approved successfully for {} (code {})", who,
              request->code);
  // Passing true logs the retry; a probe error discards the approval outcome and is returned as
  // is.
  auto report = settle_probe(ports, true);
  if (!report) return report.error();
  const common::Json approved_who{{"code", request->code}, {"sender", request->sender}};
  common::Json result;
  if (runtime_active(*report)) {
    mark_connected();
    result = status("connected", "We received your message. Setup complete!");
  } else {
    // The session is not marked connected, so the next poll lists again and may approve another
    // request.
    result = status("waiting", "Approved " + who + ". Waiting for Telegram to become active...");
  }
  result["probe"] = std::move(*report);
  result["approved"] = approved_who;
  return result;
}

common::Result<common::Json> approve_telegram_pairing(const Ports& ports, const CliRunner& run,
                                                      const std::string& raw_code) {
  // Converted to UTF-8 and trimmed first, so " AB-12 " is checked and sent as "AB-12".
  const std::string code(common::trim_unicode_space(common::lossy_utf8(raw_code)));
  if (code.empty()) return common::Error{"Pairing code is required."};
  if (!valid_pairing_code(code)) {
    return common::Error{
        "A pairing code starts with a letter or digit and holds only letters, digits and hyphens "
        "(at most 64)."};
  }
  log()->info("approve_telegram_pairing: manually approving code '{}'", code);
  auto cli = base::managed_dravimor_cmd();
  if (!cli) return common::Error{"Dravimor CLI not found."};
  // Unlike the poll, which allows 10 s, the manual command gets 15 s and its timeout is reported
  // here without run_labelled's label.
  auto command = pairing_command(*cli, {"pairing", "approve", "telegram", code}, 15s);
  auto ran = run(command);
  if (!ran) return common::caused_by("Approve command failed", ran.error());
  if (ran->timed_out) return common::Error{"Approve command timed out after 15s."};
  const std::string out = common::lossy_utf8(ran->stdout_bytes);
  const std::string err = common::lossy_utf8(ran->stderr_bytes);
  log()->info("approve_telegram_pairing: exit={} stdout={} stderr={}",
              exit_status_text(ran->exit_code), first_chars(out, 300), first_chars(err, 300));
  if (judge_approval(ran->exit_code, out, err, true) == Approval::Refused) {
    return common::Error{"Pairing failed: " + refusal_reason(*ran)};
  }
  // Passing false skips the retry log line; the two probes and pauses are the same as in the poll.
  auto report = settle_probe(ports, false);
  if (!report) return report.error();
  common::Json result;
  if (runtime_active(*report)) {
    // Manual approval works without an onboarding session; mark_connected then changes nothing.
    mark_connected();
    result = status("connected", "Pairing approved. Telegram is connected!");
  } else {
    result = status("waiting",
                    "Pairing approved, but Telegram is not active yet. Send /start to your bot, "
                    "then use Check Status.");
  }
  result["probe"] = std::move(*report);
  // A typed code has no known sender, so sender is always the empty string here.
  result["approved"] = common::Json{{"code", code}, {"sender", ""}};
  return result;
}

common::Result<common::Json> authorize_telegram_user(const Ports& ports,
                                                     const std::string& raw_id) {
  const std::string id(common::trim_unicode_space(common::lossy_utf8(raw_id)));
  // The id must be 1 to 20 ASCII digits after trimming: "123456789" passes, while "-5", "12 34"
  // and an empty string fail.
  bool digits = !id.empty() && id.size() <= 20;
  for (char c : id) digits = digits && c >= '0' && c <= '9';
  if (!digits) return common::Error{"Please enter a valid Telegram user ID (numbers only)."};
  log()->info("authorize_telegram_user: authorizing user ID '{}'", id);
  const auto allow_path =
      base::agent_state_dir() / "credentials" / "telegram-default-allowFrom.json";

  std::vector<std::string> allow;
  {
    auto file = base::read_json_file(allow_path);
    // Only Unreadable stops here, before anything is written; a missing file or one without an
    // allowFrom array starts from an empty list.
    if (file.state == base::ReadState::Unreadable) {
      return common::Error{"Failed to read allowFrom: " + file.error};
    }
    const auto* list = base::find_member(file.doc, "allowFrom");
    if (file.state == base::ReadState::Ok && list && list->is_array()) {
      for (const auto& v : *list) {
        // Non-string entries are skipped, and the file is rewritten below with only allowFrom and
        // version 1, so nothing else in it is carried over.
        if (v.is_string()) allow.push_back(v.get<std::string>());
      }
    }
  }
  // An id already present is not added again; the existing order is kept and a new id goes last.
  if (std::find(allow.begin(), allow.end(), id) == allow.end()) allow.push_back(id);
  common::Json doc{{"allowFrom", allow}, {"version", 1}};
  // Written with mode 0600, readable by the owner only.
  if (auto w = base::write_agent_file(allow_path, common::to_pretty(doc), 0600); !w) {
    return common::caused_by("Failed to write allowFrom", w.error());
  }
  log()->info("authorize_telegram_user: wrote allowFrom to {}", base::path_text(allow_path));

  const auto sessions_path =
      base::agent_state_dir() / "agents" / "main" / "sessions" / "sessions.json";
  const std::string target = "telegram:" + id;
  // The sessions file is optional: missing is logged, unreadable is warned about, and in both
  // cases the gateway restart still runs.
  auto file = base::read_json_file(sessions_path);
  if (file.state == base::ReadState::Missing) {
    log()->info(
        "authorize_telegram_user: sessions.json not found at {}, gateway will create it on start",
        base::path_text(sessions_path));
  } else {
    if (file.state == base::ReadState::Unreadable) {
      log()->warn("authorize_telegram_user: failed to read sessions.json: {}", file.error);
    } else if (file.state == base::ReadState::Ok) {
      // The entry is looked up only when the document is an object; a null entry is accepted and
      // turned into an empty object before the fields are set.
      auto* main = file.doc.is_object() ? base::find_member(file.doc, "agent:main:main") : nullptr;
      if (!main || !(main->is_object() || main->is_null())) {
        log()->info("authorize_telegram_user: no agent:main:main session found in sessions.json");
      } else {
        if (main->is_null()) *main = common::Json::object();
        (*main)["deliveryContext"] = {
            {"channel", "telegram"}, {"to", target}, {"accountId", "default"}};
        (*main)["lastChannel"] = "telegram";
        (*main)["chatType"] = "direct";
        const auto* origin = base::find_member(*main, "origin");
        const auto* surface =
            origin && origin->is_object() ? base::find_member(*origin, "surface") : nullptr;
        // An origin whose surface is already telegram is kept as it is; any other origin, or a
        // missing one, is replaced whole with the telegram route for this id.
        if (!(surface && *surface == "telegram")) {
          (*main)["origin"] = {{"label", target},       {"provider", "telegram"},
                               {"surface", "telegram"}, {"chatType", "direct"},
                               {"from", target},        {"to", target},
                               {"accountId", "default"}};
        }
        // The whole document is written back with mode 0644, other sessions included.
        if (auto w = base::write_agent_file(sessions_path, common::to_pretty(file.doc), 0644); !w) {
          return common::caused_by("Failed to write sessions.json", w.error());
        }
        log()->info("authorize_telegram_user: updated sessions.json delivery context for {}",
                    target);
      }
    }
  }
  log()->info("authorize_telegram_user: restarting gateway");
  // The restart comes after both files are written, so a failure message can truthfully say the id
  // was added.
  if (auto restarted = ports.restart_gateway(); !restarted) {
    return common::caused_by("User ID " + id + " was added, but the gateway restart failed",
                             restarted.error());
  }
  // The 3 s pause gives the restarted gateway time before the caller acts on the answer.
  ports.pause(3s);
  return common::Json{{"authorized", true},
                      {"user_id", id},
                      {"message", "User ID " + id +
                                      " authorized and Telegram routing configured. Send /start to "
                                      "your bot to verify."}};
}

}  // namespace channels
