/*
 * Brings a channel into and out of service. save_channel_token validates a token and writes it
 * only to the vault. The handshake enables the plugin entry, restarts the gateway, waits, then
 * runs the status probe. reconnect_channel starts or restarts the gateway, polls its health, and
 * probes when healthy. disconnect_channel removes the vault token, logs WhatsApp out, disables the
 * config entry, drops the channel state, and restarts a running gateway, in that order. Config
 * edits go through update_agent_config, where an unreadable or non-object config is kept as it is
 * rather than failing.
 */
#include "commands/channels/setup_flow.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/vault.h"
#include "commands/channels/channel_state.h"
#include "commands/channels/checks.h"
#include "commands/channels/logging.h"
#include "commands/channels/probe.h"

namespace channels {

namespace {

using namespace std::chrono_literals;

// Bound on the WhatsApp logout run. The warning text below says 30 s, so change the two together.
constexpr auto kLogoutTimeout = 30s;

// Declared ahead because the config callbacks above their definitions call them.
bool enable_entry(common::Json& root, const std::string& channel);
bool disable_entry(common::Json& doc, const std::string& channel, const std::string& var);

// Sets plugins.entries.<channel>.enabled; the error names a failed write.
common::Status enable_plugin_entry(const std::string& channel) {
  // A config that cannot be read or is not an object is left alone, and that counts as success.
  // Only a failed write is an error.
  auto written =
      base::update_agent_config([&](base::JsonFile& file) -> common::Result<base::ConfigWrite> {
        if (file.state != base::ReadState::Ok || !file.doc.is_object())
          return base::ConfigWrite::Keep;
        return enable_entry(file.doc, channel) ? base::ConfigWrite::Doc : base::ConfigWrite::Keep;
      });
  if (!written) return common::caused_by("Failed to write config", written.error());
  return {};
}

// Whether the document was changed (its plugins member must be an object).
bool enable_entry(common::Json& root, const std::string& channel) {
  // A missing plugins member is created with an empty entries object. A plugins member of another
  // type is left alone and reported as unchanged. When plugins is an object, true is returned even
  // if nothing in it changed.
  if (!root.contains("plugins"))
    root["plugins"] = common::Json{{"entries", common::Json::object()}};
  if (!root["plugins"].is_object()) return false;
  auto* entries = base::object_member(root["plugins"], "entries");
  if (entries) {
    auto it = entries->find(channel);
    // A new entry is created enabled, and an existing object has its flag set. An existing entry
    // that is not an object is left untouched.
    if (it == entries->end()) {
      (*entries)[channel] = common::Json{{"enabled", true}};
      log()->info("channel_post_setup_handshake: enabled {} plugin in config", channel);
    } else if (it->is_object()) {
      (*it)["enabled"] = true;
    }
  }
  return true;
}

// Logs WhatsApp out and removes its session folders; why they stayed, when they did.
std::optional<std::string> logout_whatsapp() {
  auto cli = base::managed_dravimor_cmd();
  // Without a managed CLI this returns at once. No folders are removed, and nothing is reported as
  // left.
  if (!cli) return std::nullopt;
  auto command = base::dravimor_cli_env(*cli);
  command.args = {"channels", "logout", "--channel", "whatsapp"};
  command.timeout = kLogoutTimeout;
  auto run = base::run_cli_command(command);
  // A failed or timed-out logout is only logged; folder removal goes ahead either way.
  if (!run || run->timed_out) {
    log()->warn("disconnect_channel[whatsapp]: logout did not finish: {}",
                run ? "no answer within 30 s, ended" : common::chained_text(run.error()));
  } else {
    log()->info("disconnect_channel[whatsapp]: logout command executed ({})",
                exit_status_text(run->exit_code));
  }
  std::optional<std::string> left;
  const auto state = base::agent_state_dir();
  // A link the agent planted on the way is refused, never followed; a link in the folder's place
  // is removed itself.
  for (const auto& dir : {state / "credentials" / "whatsapp", state / "auth_info_baileys"}) {
    // Failures from both folders are joined with "; " so every reason reaches the caller. An
    // absent folder is neither logged nor an error.
    bool found = false;
    if (auto cleared = base::remove_agent_path(dir, &found); !cleared) {
      const std::string why = common::chained_text(cleared.error());
      log()->warn("disconnect_channel[whatsapp]: session dir not cleared: {}", why);
      left = left ? *left + "; " + why : why;
    } else if (found) {
      log()->info("disconnect_channel[whatsapp]: cleared session dir {}", base::path_text(dir));
    }
  }
  return left;
}

// Drops the variable from `env` and switches the channel's entry off.
common::Status disable_in_config(const std::string& channel, const std::string& var) {
  // Same keep rule as enabling: an unreadable or non-object config is not rewritten and is not an
  // error.
  auto written =
      base::update_agent_config([&](base::JsonFile& file) -> common::Result<base::ConfigWrite> {
        if (file.state != base::ReadState::Ok || !file.doc.is_object())
          return base::ConfigWrite::Keep;
        return disable_entry(file.doc, channel, var) ? base::ConfigWrite::Doc
                                                     : base::ConfigWrite::Keep;
      });
  if (!written) return common::caused_by("Failed to write config", written.error());
  return {};
}

// Whether the variable or the entry was there to drop or switch off.
bool disable_entry(common::Json& doc, const std::string& channel, const std::string& var) {
  // Removing the env variable and disabling the entry are independent. For example, an object
  // entry with no env variable still causes a rewrite, while a non-object entry is never touched.
  bool changed = false;
  auto* env = base::find_member(doc, "env");
  if (env && env->is_object() && env->contains(var)) {
    env->erase(var);
    changed = true;
    log()->info("disconnect_channel[{}]: removed {} from config.json env", channel, var);
  }
  auto* plugins = base::find_member(doc, "plugins");
  auto* entries = plugins ? base::find_member(*plugins, "entries") : nullptr;
  auto* entry = entries ? base::find_member(*entries, channel) : nullptr;
  if (entry && entry->is_object()) {
    (*entry)["enabled"] = false;
    changed = true;
    log()->info("disconnect_channel[{}]: disabled plugin in config.json", channel);
  }
  return changed;
}

}  // namespace

std::optional<std::string> channel_token_var(std::string_view channel) {
  if (channel == "telegram") return "TELEGRAM_BOT_TOKEN";
  if (channel == "whatsapp") return "WHATSAPP_TOKEN";
  if (channel == "discord") return "DISCORD_BOT_TOKEN";
  return std::nullopt;
}

common::Status save_channel_token(const std::string& channel, const std::string& token) {
  auto var = channel_token_var(channel);
  if (!var) return common::Error{"Unknown channel: " + channel};
  // Telegram tokens must pass the bot-token form. Other channels' tokens must pass the header-key
  // rule when they are not empty; an empty one is stored as given.
  if (channel == "telegram" && !valid_telegram_token(token)) {
    return common::Error{
        "This is not a Telegram bot token. BotFather's token is digits, a colon, then letters, "
        "digits, '_' or '-'."};
  }
  if (!token.empty() && !valid_api_key(token)) {
    return common::Error{"The token holds characters a token cannot have. Paste it again."};
  }
  log()->info("save_channel_token[{}]: saving {} ({} chars)", channel, *var, token.size());
  // Only the vault: the gateway gets the token through its environment at the next start,
  // so no copy of it is written into config.json.
  return base::update_vault([&](std::vector<base::VaultEntry>& vault) -> common::Status {
    // Only the first entry with this variable is updated; one is appended when none exists. The
    // label is rewritten on every save.
    auto entry =
        std::find_if(vault.begin(), vault.end(), [&](const auto& e) { return e.env_var == *var; });
    if (entry == vault.end()) entry = vault.insert(vault.end(), base::VaultEntry{*var, {}, {}});
    entry->value = token;
    entry->label = channel + " token";
    return {};
  });
}

common::Result<common::Json> channel_post_setup_handshake(const Ports& ports,
                                                          const std::string& channel) {
  // The order matters: the auth token is synced, the plugin is enabled, then the gateway is
  // restarted, given time to settle, and probed.
  ports.sync_gateway_auth_token();
  // The token reaches the gateway through its environment at the restart below, never
  // through config.json.
  if (auto enabled = enable_plugin_entry(channel); !enabled) {
    log()->warn("channel_post_setup_handshake[{}]: {}", channel,
                common::chained_text(enabled.error()));
    // A failed config write stops here, before any restart.
    return enabled.error();
  }
  log()->info("channel_post_setup_handshake[{}]: restarting gateway via Velmoran", channel);
  if (auto restarted = ports.restart_gateway(); !restarted) return restarted.error();
  // WhatsApp gets 6 s to settle, other channels 3 s, before the probe.
  const int secs = channel == "whatsapp" ? 6 : 3;
  log()->info("channel_post_setup_handshake[{}]: waiting {}s for gateway restart", channel, secs);
  ports.pause(std::chrono::seconds(secs));
  return channel_status_probe(ports, channel);
}

common::Result<common::Json> reconnect_channel(const Ports& ports, const std::string& channel) {
  log()->info("reconnect_channel[{}]: starting", channel);
  ports.sync_gateway_auth_token();
  // A healthy gateway is restarted and an unhealthy one is started. Either failure returns the
  // error with no probe.
  auto started = ports.gateway_healthy() ? ports.restart_gateway() : ports.start_gateway();
  if (!started) return started.error();
  bool healthy = false;
  // Polls health up to 10 times at 500 ms intervals, about 5 s at most. The first check comes only
  // after the first pause.
  for (int attempt = 0; attempt < 10 && !healthy; ++attempt) {
    ports.pause(500ms);
    healthy = ports.gateway_healthy();
  }
  common::Json probe = nullptr;
  bool active = false;
  // The probe runs only when the gateway is healthy. A probe error is swallowed, leaving probe
  // null and runtime_active false, while reconnected still reads true.
  if (healthy) {
    if (auto report = channel_status_probe(ports, channel)) {
      probe = std::move(*report);
      active = runtime_active(probe);
    }
  }
  log()->info("reconnect_channel[{}]: complete — healthy={}, runtime_active={}", channel, healthy,
              active);
  return common::Json{{"reconnected", true},
                      {"channel", channel},
                      {"gateway_healthy", healthy},
                      {"runtime_active", active},
                      {"probe", probe}};
}

common::Result<common::Json> disconnect_channel(const Ports& ports, const std::string& channel) {
  log()->info("disconnect_channel[{}]: starting", channel);
  auto var = channel_token_var(channel);
  if (!var) return common::Error{"Unknown channel: " + channel};
  // The token leaves the vault first: nothing the agent left in its folders keeps it alive.
  bool removed = false;
  // removed records whether an entry existed; a token that was already absent is not an error.
  if (auto saved = base::update_vault([&](std::vector<base::VaultEntry>& vault) -> common::Status {
        removed = std::erase_if(vault, [&](const auto& e) { return e.env_var == *var; }) > 0;
        return {};
      });
      !saved) {
    return saved.error();
  }
  if (removed) log()->info("disconnect_channel[{}]: removed {} from vault", channel, *var);
  // Logout runs before the config edit. Its leftover folders become an error only at the end,
  // after the config, the state and the restart are done.
  const std::optional<std::string> files_left =
      channel == "whatsapp" ? logout_whatsapp() : std::nullopt;
  // A config write failure returns early, with the vault token already removed.
  if (auto edited = disable_in_config(channel, *var); !edited) {
    log()->warn("disconnect_channel[{}]: {}", channel, common::chained_text(edited.error()));
    return edited.error();
  }
  if (auto saved = update_channel_state([&](ChannelState& s) { s.channels.erase(channel); });
      !saved) {
    return saved.error();
  }
  // A running gateway is restarted so it comes back without the removed token in its environment.
  // A stopped gateway stays stopped.
  if (ports.gateway_healthy()) {
    if (auto restarted = ports.restart_gateway(); !restarted) return restarted.error();
  }
  // Even on this error, every earlier step has already taken effect.
  if (files_left) {
    return common::Error{
        "The WhatsApp token was removed, but its session files were left in place: " + *files_left};
  }
  log()->info("disconnect_channel[{}]: complete", channel);
  return common::Json{{"disconnected", true}, {"channel", channel}};
}

}  // namespace channels
