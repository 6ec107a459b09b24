#include "commands/desktop_integration/desktop_integration_commands.h"

#include "app/app_handle.h"
#include "app/command_table.h"
#include "base/dialog_grants.h"
#include "commands/desktop_integration/autostart.h"
#include "commands/desktop_integration/background_notice.h"
#include "commands/desktop_integration/logging.h"
#include "common/log.h"
#include "common/one_line.h"
#include "common/redact.h"

namespace commands {

using desktop_integration::log;

using app::App;
using app::AppArg;
using app::Exec;

void register_desktop_integration_commands(app::CommandTable& table,
                                           const DesktopIntegrationPorts& ports) {
  table.add(
      "close_app", Exec::Async,
      [cleanup = ports.cleanup_on_exit](App& a) {
        cleanup();
        a.exit(0);
      },
      AppArg{});
  table.add("restart_app", Exec::Async, ports.restart_app, AppArg{});
  table.add("get_autostart_enabled", Exec::Sync, [] { return autostart_enabled(); });
  table.add(
      "set_autostart_enabled", Exec::Sync,
      [](bool enabled) {
        if (enabled) {
          register_autostart();
        } else {
          unregister_autostart();
        }
      },
      app::Flag{"enabled"});
  table.add("should_show_background_notice", Exec::Sync,
            [] { return !is_background_notice_shown(); });
  table.add("dismiss_background_notice", Exec::Async, [] { dismiss_background_notice(); });
  table.add(
      "frontend_log", Exec::Sync,
      [](const std::string& message) {
        // A page may log what it was given: secrets never reach the log file, and its
        // text may not forge lines of the app's log.
        log()->info("frontend: {}", common::one_line(common::redact_secrets(message)));
      },
      app::Text{"message"});
}

void register_e2e_commands(app::CommandTable& table) {
  // {answer: a path, a list of paths or null}: the next file dialog answers with it.
  table.add(app::CommandDescriptor{
      "e2e_dialog_answer", Exec::Sync, [](App&, const shell::Invocation& inv) {
        common::Json answer;
        if (const auto* json = std::get_if<common::Json>(&inv.payload)) {
          if (auto it = json->find("answer"); it != json->end()) answer = *it;
        }
        base::queue_dialog_answer(std::move(answer));
        inv.responder.resolve(nullptr);
      }});
  // {event: text, payload: any JSON}: sends that native event to every window.
  table.add(app::CommandDescriptor{
      "e2e_emit", Exec::Sync, [](App& a, const shell::Invocation& inv) {
        auto event = app::decode_text(app::ArgItem{inv.command, "event", inv.payload});
        if (!event) {
          inv.responder.reject(common::chained_text(event.error()));
          return;
        }
        common::Json payload;
        if (const auto* json = std::get_if<common::Json>(&inv.payload)) {
          if (auto it = json->find("payload"); it != json->end()) payload = *it;
        }
        (void)a.emit(*event, payload);
        inv.responder.resolve(nullptr);
      }});
}

}  // namespace commands
