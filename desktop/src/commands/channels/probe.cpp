/*
 * Judges how far a channel is from working, in five steps: the plugin entry is enabled in the
 * agent config, credentials are saved (a WhatsApp session folder, or a vault token for Telegram
 * and Discord), the gateway answers health, the gateway run shows the channel active, and a
 * message arrived. The runtime check runs only when credentials and the gateway are both present.
 * Telegram additionally proves its token with getMe and needs a paired sender. The outcome is
 * written into the channel state and returned as a JSON report, with one next-action hint picked
 * from the first failed step.
 */
#include "commands/channels/probe.h"

#include <chrono>
#include <vector>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault.h"
#include "commands/channels/channel_state.h"
#include "commands/channels/checks.h"
#include "commands/channels/logging.h"
#include "commands/channels/settings.h"
#include "common/http_client.h"
#include "common/text.h"

namespace channels {

namespace {

// The five step results; next_action reads them from first to last to choose a single hint.
struct Steps {
  bool plugin_enabled = false;
  bool credentials_saved = false;
  bool gateway_running = false;
  bool runtime_active = false;
  bool test_message_received = false;
};

// Whole seconds since the Unix epoch with "Z" appended, e.g. 90 seconds after the epoch gives
// "90Z". A clock before the epoch gives "0Z".
std::string probe_time() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return std::to_string(secs < 0 ? 0 : secs) + "Z";
}

bool plugin_enabled() {
  auto file = base::read_json_file(base::agent_config_path());
  if (file.state != base::ReadState::Ok) return false;
  const auto* flag =
      base::find_path(file.doc, {"plugins", "entries", "dravimor-velmoran", "enabled"});
  return flag && flag->is_boolean() && flag->get<bool>();
}

// Value of the first vault entry with that variable name. It is empty when none matches, which the
// caller treats as no credentials saved.
std::string vault_value(const std::vector<base::VaultEntry>& vault, std::string_view name) {
  for (const auto& e : vault) {
    if (e.env_var == name) return e.value;
  }
  return {};
}

// A session counts as saved when any of the five candidate folders is a directory holding a file
// somewhere below it. The first hit ends the search. The list of checked folders is built only for
// the log line written when none matched.
bool whatsapp_session_saved() {
  const auto state = base::agent_state_dir();
  const auto home = base::agent_home_dir();
  const std::vector<std::filesystem::path> dirs = {
      state / "credentials" / "whatsapp", state / "whatsapp-session", state / "whatsapp",
      home / "whatsapp-session", state / "channels" / "whatsapp"};
  std::string checked;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec) && dir_contains_file(dir)) {
      log()->info("channel_status_probe[whatsapp]: step2 session found at {}",
                  base::path_text(dir));
      return true;
    }
    checked += (checked.empty() ? "" : ", ") + base::path_text(dir);
  }
  log()->info("channel_status_probe[whatsapp]: step2 credentials_saved=false, checked dirs: [{}]",
              checked);
  return false;
}

// detail is the user-facing reason on failure, or the activity text or getMe body on success. It
// becomes last_error only when the check failed.
struct RuntimeCheck {
  bool active = false;
  std::string detail;
};

// Paired means at least one non-empty string in allowFrom. An unreadable file, a missing member or
// a non-array all count as nobody paired.
bool has_paired_sender() {
  auto file = base::read_json_file(base::agent_state_dir() / "credentials" /
                                   "telegram-default-allowFrom.json");
  const auto* list = base::find_member(file.doc, "allowFrom");
  if (file.state != base::ReadState::Ok || !list || !list->is_array()) return false;
  for (const auto& v : *list) {
    if (v.is_string() && !v.get<std::string>().empty()) return true;
  }
  return false;
}

// What the current gateway run (the app's own start of it) printed of the channel, however
// many lines ago: its provider started, and a message came in. Only when the run also printed
// a stop do the latest lines say which came last.
ChannelLogState run_channel_state(const Ports& ports, const std::string& channel) {
  ChannelLogState state;
  state.active = ports.gateway_run_saw(channel, "provider started");
  // A stop line in the same run may have followed the start. In that case the last 200 log lines
  // decide which came last. They are seeded with active=true so that a tail beginning after the
  // start line still knows the provider was up.
  if (state.active && ports.gateway_run_saw(channel, "provider stopped")) {
    state = read_channel_log(ports.gateway_log_tail(200), channel, state);
  }
  // Overrides whatever the log tail said about messages. A message counts only while the provider
  // is active.
  state.message_received = state.active && ports.gateway_run_saw(channel, "inbound message");
  return state;
}

// getMe proves the token; the gateway's output proves the gateway runs the channel.
RuntimeCheck telegram_runtime(const Ports& ports, const std::string& token) {
  // An empty token fails before any format check or network call.
  if (token.empty()) return {false, "Telegram token empty"};
  if (!valid_telegram_token(token)) {
    log()->info("channel_status_probe[telegram]: step4 saved token is not a bot token ({} chars)",
                token.size());
    return {false, "The saved Telegram token is not a valid bot token. Enter it again."};
  }
  log()->info("channel_status_probe[telegram]: step4 pinging Telegram API");
  common::HttpRequest request;
  // The URL carries the token, so neither the URL nor the client's error text is logged. Only the
  // token's length ever reaches the log.
  request.url = telegram_api_base() + "/bot" + token + "/getMe";
  request.timeout = std::chrono::seconds(5);
  auto response = common::HttpClient::shared().send(request);
  // The 5 s timeout set above is the figure quoted in this message; change them together.
  if (response.failure == common::HttpFailure::Timeout) {
    log()->info("channel_status_probe[telegram]: step4 getMe timed out");
    return {false, "Telegram API timed out (5s)"};
  }
  if (!response.answered()) {
    // The client's text may carry the address, and so the token.
    std::string why =
        response.failure == common::HttpFailure::Connect ? "could not connect" : "request failed";
    log()->info("channel_status_probe[telegram]: step4 getMe request failed: {}", why);
    return {false, "Telegram API unreachable: " + why};
  }
  // Success needs response.success() and a body whose "ok" member is exactly true. A body that
  // fails lenient parsing, is not an object, or lacks "ok" counts as failure.
  auto body = common::parse_lenient(response.body);
  bool ok = response.success() && body && body->is_object() && body->contains("ok") &&
            (*body)["ok"] == true;
  log()->info("channel_status_probe[telegram]: step4 getMe status={} ok={}",
              common::status_with_reason(response.status), ok);
  if (!ok) {
    // The error body is converted lossily to UTF-8 and cut to 200 code points, so invalid bytes or
    // a long page cannot spill into the message.
    return {false, "Telegram API returned " + common::status_with_reason(response.status) + ": " +
                       first_chars(common::lossy_utf8(response.body), 200)};
  }
  // A valid token alone is not enough. The gateway run must show the provider started, and the
  // allow-list must hold a sender.
  auto state = run_channel_state(ports, "telegram");
  const bool paired = has_paired_sender();
  log()->info(
      "channel_status_probe[telegram]: step4 gateway_log_provider_started={} paired_senders={}",
      state.active, paired);
  // A bot nobody may talk to yet is not a connected channel: its messages only queue pairing
  // requests.
  if (!state.active || !paired) {
    return {false,
            "Bot token is valid but Telegram channel not active in gateway. Send /start to your "
            "bot to complete pairing."};
  }
  // On success the raw getMe body becomes the detail.
  return {true, common::lossy_utf8(response.body)};
}

// WhatsApp and Discord get no API check. The gateway run output alone decides, and `shown` is the
// display name used in the detail.
RuntimeCheck log_runtime(const Ports& ports, const std::string& channel, std::string_view shown) {
  auto state = run_channel_state(ports, channel);
  log()->info("channel_status_probe[{}]: step4 gateway_log_active={}", channel, state.active);
  if (state.active) return {true, std::string(shown) + " is active in the gateway"};
  return {false, "No " + std::string(shown) + " activity in gateway log"};
}

// Walks the steps in order and returns at the first that failed. For example, saved credentials
// with the gateway down give the services hint, whatever the runtime flag says. Channel-specific
// wording exists for whatsapp and telegram; other channels get their lowercase name inside generic
// text.
std::string next_action(const Steps& s, const std::string& c) {
  if (!s.plugin_enabled) return c + " is not set up yet. Please run setup again from this screen.";
  if (!s.credentials_saved) {
    if (c == "whatsapp")
      return "WhatsApp session not linked yet. Use Open WhatsApp Pairing to scan the QR code.";
    return "Your " + c + " bot token hasn't been saved yet. Enter it above to continue.";
  }
  if (!s.gateway_running)
    return "Velmoran's background service isn't running. Go to Services and start it.";
  // Ready requires both an active runtime and a received message; active alone asks for a test
  // message below.
  if (s.runtime_active && s.test_message_received) return c + " is ready. Everything is working.";
  if (s.runtime_active) {
    if (c == "whatsapp")
      return "WhatsApp is connected! Send a message to confirm everything works.";
    return c + " is connected! Send a message to your bot to confirm everything works.";
  }
  if (c == "whatsapp") {
    return "WhatsApp session is saved but not connected. Try restarting the service from the "
           "Services screen. If that doesn't help, re-pair using Open WhatsApp Pairing.";
  }
  if (c == "telegram") {
    return "Telegram bot token is valid but not paired yet. Send /start to your bot in Telegram, "
           "or click Retry to re-enter the pairing flow.";
  }
  return c + " isn't responding right now. Try restarting from the Services screen.";
}

}  // namespace

// Recursive. An unreadable folder or a failed iteration step ends that folder's search with false
// instead of an error, and per-entry type-check errors are ignored.
bool dir_contains_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (std::filesystem::is_regular_file(it->path(), e2)) return true;
    if (std::filesystem::is_directory(it->path(), e2) && dir_contains_file(it->path())) return true;
  }
  return false;
}

bool runtime_active(const common::Json& report) {
  const auto* v = base::find_path(report, {"steps", "runtime_active"});
  return v && v->is_boolean() && v->get<bool>();
}

// The token sync and the plugin read happen before the channel name is checked, so an unknown
// channel still logs step 1. It then returns an error without touching the channel state.
common::Result<common::Json> channel_status_probe(const Ports& ports, const std::string& channel) {
  ports.sync_gateway_auth_token();
  const auto vault = base::read_vault().entries;
  const std::string probed_at = probe_time();
  Steps s;
  s.plugin_enabled = plugin_enabled();
  log()->info("channel_status_probe[{}]: step1 plugin_enabled={} (config-based)", channel,
              s.plugin_enabled);
  if (channel != "telegram" && channel != "whatsapp" && channel != "discord") {
    return common::Error{"Unknown channel: " + channel};
  }
  std::string token;
  if (channel == "whatsapp") {
    s.credentials_saved = whatsapp_session_saved();
  } else {
    // Discord is the only other channel that reaches this point.
    token = vault_value(vault, channel == "telegram" ? "TELEGRAM_BOT_TOKEN" : "DISCORD_BOT_TOKEN");
    s.credentials_saved = !token.empty();
  }
  log()->info("channel_status_probe[{}]: step2 credentials_saved={}", channel, s.credentials_saved);
  s.gateway_running = ports.gateway_healthy();
  log()->info("channel_status_probe[{}]: step3 gateway_running={}", channel, s.gateway_running);

  // Prerequisites are checked in order: no credentials, then no gateway. The first one missing
  // becomes the detail, and no runtime check runs.
  RuntimeCheck runtime;
  if (!s.credentials_saved) {
    log()->info("channel_status_probe[{}]: step4 no credentials — skipping runtime check", channel);
    runtime = {false, "No credentials saved"};
  } else if (!s.gateway_running) {
    runtime = {false, "Gateway not running"};
  } else if (channel == "telegram") {
    runtime = telegram_runtime(ports, token);
  } else {
    runtime = log_runtime(ports, channel, channel == "whatsapp" ? "WhatsApp" : "Discord");
  }
  s.runtime_active = runtime.active;
  if (s.runtime_active) {
    // Message receipt is read from the run output only after the runtime check passed; otherwise
    // it stays false.
    s.test_message_received = run_channel_state(ports, channel).message_received;
    log()->info("channel_status_probe[{}]: step5 test_received={}", channel,
                s.test_message_received);
  }

  ChannelInfo info{s.plugin_enabled, s.credentials_saved,     s.gateway_running,
                   s.runtime_active, s.test_message_received, probed_at,
                   std::nullopt};
  // last_error is stored only on failure; a success detail such as the getMe body is not kept.
  if (!s.runtime_active && !runtime.detail.empty()) info.last_error = runtime.detail;
  // Replaces this channel's whole entry. A failed save is only logged; the report is still
  // returned.
  auto saved = update_channel_state([&](ChannelState& state) { state.channels[channel] = info; });
  if (!saved)
    log()->warn("channel_status_probe[{}]: {}", channel, common::chained_text(saved.error()));

  // overall_ok needs every step, including a received test message.
  bool all = s.plugin_enabled && s.credentials_saved && s.gateway_running && s.runtime_active &&
             s.test_message_received;
  return common::Json{{"channel", channel},
                      {"overall_ok", all},
                      {"steps",
                       {{"plugin_enabled", s.plugin_enabled},
                        {"credentials_saved", s.credentials_saved},
                        {"gateway_running", s.gateway_running},
                        {"runtime_active", s.runtime_active},
                        {"test_message_received", s.test_message_received}}},
                      {"next_action", next_action(s, channel)},
                      {"probe_detail", runtime.detail},
                      {"probed_at", probed_at}};
}

}  // namespace channels
