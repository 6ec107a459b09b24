/*
 * Registers the channel, web-search, browser-tool and voice commands by name in the app's command
 * table, binding each name to a handler and its named arguments. Handlers that need the running
 * app take AppArg and build fresh Ports from the factory on every call, and the Telegram polling
 * and approval handlers also receive the CLI runner. Every command runs asynchronously except
 * cancel_telegram_onboarding, which runs synchronously.
 */
#include "commands/channels/channel_commands.h"

#include <memory>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "base/agent_platform/agent_cli.h"
#include "commands/channels/browser_tool.h"
#include "commands/channels/channel_state.h"
#include "commands/channels/probe.h"
#include "commands/channels/setup_flow.h"
#include "commands/channels/telegram_onboarding.h"
#include "commands/channels/voice.h"
#include "commands/channels/web_search.h"
#include "commands/channels/whatsapp_pairing.h"

namespace channels {

using app::App;
using app::AppArg;
using app::Exec;
using app::Text;

void register_channel_commands(app::CommandTable& table, PortsFactory live_ports) {
  // A plain function pointer captured by value into the Telegram handlers that run CLI commands.
  const CliRunner cli = &base::run_cli_command;
  // Reads the state file on each call and needs no ports.
  table.add("get_channel_state", Exec::Async, [] { return to_json(load_channel_state()); });
  // AppArg supplies the App that the ports factory needs, and Text{"channel"} names the argument
  // that fills the string parameter.
  table.add(
      "channel_status_probe", Exec::Async,
      [live_ports](App& a, const std::string& c) { return channel_status_probe(live_ports(a), c); },
      AppArg{}, Text{"channel"});
  table.add(
      "channel_post_setup_handshake", Exec::Async,
      [live_ports](App& a, const std::string& c) {
        return channel_post_setup_handshake(live_ports(a), c);
      },
      AppArg{}, Text{"channel"});
  table.add(
      "reconnect_channel", Exec::Async,
      [live_ports](App& a, const std::string& c) { return reconnect_channel(live_ports(a), c); },
      AppArg{}, Text{"channel"});
  // Async: the vault write goes to disk and spreads into the agent's files.
  table.add("save_channel_token", Exec::Async, &save_channel_token, Text{"channel"}, Text{"token"});
  table.add(
      "disconnect_channel", Exec::Async,
      [live_ports](App& a, const std::string& c) { return disconnect_channel(live_ports(a), c); },
      AppArg{}, Text{"channel"});
  table.add(
      "start_whatsapp_pairing", Exec::Async,
      [live_ports](App& a) { return start_whatsapp_pairing(live_ports(a)); }, AppArg{});
  // Async: both read the login's output file or wait for the login to be reaped.
  table.add("whatsapp_login_progress", Exec::Async, [] { return whatsapp_login_progress(); });
  // end_whatsapp_login returns nothing, so the lambda answers with an empty Status.
  table.add("end_whatsapp_pairing", Exec::Async, [] {
    end_whatsapp_login();
    return common::Status{};
  });
  table.add(
      "start_telegram_onboarding", Exec::Async,
      [live_ports](App& a) { return start_telegram_onboarding(live_ports(a)); }, AppArg{});
  table.add(
      "poll_telegram_pairing", Exec::Async,
      [live_ports, cli](App& a) { return poll_telegram_pairing(live_ports(a), cli); }, AppArg{});
  // The only synchronous command, and it takes no ports.
  table.add("cancel_telegram_onboarding", Exec::Sync, [] { return cancel_telegram_onboarding(); });
  table.add(
      "approve_telegram_pairing", Exec::Async,
      [live_ports, cli](App& a, const std::string& code) {
        return approve_telegram_pairing(live_ports(a), cli, code);
      },
      AppArg{}, Text{"code"});
  // The argument arrives under the name userId and is passed on as a plain string id.
  table.add(
      "authorize_telegram_user", Exec::Async,
      [live_ports](App& a, const std::string& id) {
        return authorize_telegram_user(live_ports(a), id);
      },
      AppArg{}, Text{"userId"});
  table.add(
      "test_brave_search_key", Exec::Async,
      [live_ports](App& a) { return test_brave_search_key(live_ports(a)); }, AppArg{});
  table.add(
      "verify_brave_tool_path", Exec::Async,
      [live_ports](App& a) { return verify_brave_tool_path(live_ports(a)); }, AppArg{});
  // Async: each reads or rewrites the agent's configuration on disk.
  table.add("get_browser_driver", Exec::Async, [] { return get_browser_driver(); });
  // Bound directly, with the useExistingSession flag becoming its bool argument.
  table.add("set_browser_driver", Exec::Async, &set_browser_driver,
            app::Flag{"useExistingSession"});
  table.add(
      "ensure_playwright_installed", Exec::Async,
      [live_ports](App& a) { return ensure_playwright_installed(live_ports(a)); }, AppArg{});
  table.add("get_tts_voice", Exec::Async, [] { return get_tts_voice(); });
  table.add("save_tts_voice", Exec::Async, &save_tts_voice, Text{"voice"});
  // The RecentTtsAudio is held in a shared_ptr captured by the lambda, so every call of this
  // command advances the same object through next().
  table.add("check_recent_tts_audio", Exec::Async,
            [clips = std::make_shared<RecentTtsAudio>()] { return clips->next(); });
  table.add("read_audio_file", Exec::Async, &read_audio_file, Text{"path"});
}

}  // namespace channels
