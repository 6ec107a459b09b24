/*
 * Checks each bridge call against the window's permissions, handles "shell:" commands itself by
 * calling into Shell, and passes the rest to the command hook. Every path answers the responder
 * once: resolve with a value, null for a plain success, or reject with text; unknown commands are
 * rejected as not found.
 */
#include "base/dialog_grants.h"
#include "desktop_ui/app_config.h"
#include "webview/shell.h"

namespace shell {

namespace {

constexpr std::string_view kShellPrefix = "shell:";

// Returns a pointer into the payload, valid while inv lives; nullptr when the payload is not a
// JSON object or lacks the key.
const common::Json* arg(const Invocation& inv, const char* key) {
  const auto* json = std::get_if<common::Json>(&inv.payload);
  if (!json || !json->is_object()) return nullptr;
  auto it = json->find(key);
  return it == json->end() ? nullptr : &*it;
}

void reply_status(const Invocation& inv, const common::Status& status) {
  if (status) {
    inv.responder.resolve(nullptr);
  } else {
    inv.responder.reject(common::chained_text(status.error()));
  }
}

void handle_shell_operation(Shell& shell, const Invocation& inv) {
  const std::string& op = inv.command;
  const std::string& window = inv.window;
  if (op == "shell:app_version") {
    inv.responder.resolve(std::string(desktop_ui::app_config().version));
  } else if (op == "shell:emit") {
    const auto* event = arg(inv, "event");
    if (!event || !event->is_string()) {
      inv.responder.reject("shell:emit needs the event name as text");
      return;
    }
    const auto* payload = arg(inv, "payload");
    // A missing payload is sent as JSON null.
    reply_status(inv, shell.emit(event->get<std::string>(), payload ? *payload : common::Json()));
  } else if (op == "shell:window_minimize") {
    reply_status(inv, shell.minimize_window(window));
  } else if (op == "shell:window_toggle_maximize") {
    reply_status(inv, shell.toggle_maximize_window(window));
  } else if (op == "shell:window_close") {
    reply_status(inv, shell.request_close_window(window));
  } else if (op == "shell:window_start_drag") {
    reply_status(inv, shell.start_drag_window(window));
  } else if (op == "shell:dialog_save" || op == "shell:dialog_open") {
    const auto* options = arg(inv, "options");
    // Missing or non-object options become {} so the dialog code can read keys from them.
    common::Json opts = options && options->is_object() ? *options : common::Json::object();
    // A path chosen in a save dialog is where write_file may write.
    Responder responder = inv.responder;
    if (op == "shell:dialog_save") {
      // The wrapper grants the chosen path before forwarding; a cancelled dialog's null answer
      // grants nothing, and a failure is rejected with its text or "dialog failed".
      responder = Responder([forward = inv.responder](bool ok, const common::Json& value) {
        if (ok && value.is_string()) base::grant_save_path(value.get<std::string>());
        if (ok) {
          forward.resolve(value);
        } else {
          forward.reject(value.is_string() ? value.get<std::string>() : "dialog failed");
        }
      });
    }
    // A scripted answer still goes through the save wrapper, so it is granted like a real choice.
    if (auto scripted = base::take_dialog_answer()) {
      responder.resolve(*scripted);
    } else if (op == "shell:dialog_save") {
      shell.dialog_save(opts, responder);
    } else {
      shell.dialog_open(opts, responder);
    }
  } else if (op == "shell:open_url") {
    const auto* path = arg(inv, "path");
    if (!path || !path->is_string()) {
      inv.responder.reject("shell:open_url needs the path as text");
      return;
    }
    const auto* with = arg(inv, "with");
    // Only the system's default handler opens links; naming another program is refused.
    if (with && !with->is_null()) {
      inv.responder.reject("opening with a named program is not allowed");
      return;
    }
    auto url = path->get<std::string>();
    if (auto allowed = may_open_url(window, url); !allowed) {
      inv.responder.reject(common::chained_text(allowed.error()));
      return;
    }
    reply_status(inv, shell.open_url(url));
  } else {
    inv.responder.reject("Command " + op + " not found");
  }
}

}  // namespace

// "app:ready" or "files/changed" pass; "" and "a b" fail.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

common::Status may_open_url(std::string_view window, std::string_view url) {
  if (!desktop_ui::window_may_call(window, "shell:open_url")) {
    return common::Error{"shell:open_url not allowed on window " + std::string(window)};
  }
  if (!desktop_ui::url_may_be_opened(url)) {
    return common::Error{"Not allowed to open url " + std::string(url)};
  }
  return {};
}

void route_call(Shell& shell, const Hooks& hooks, Invocation invocation) {
  // The permission check comes first for every command, "shell:" ones included.
  if (!desktop_ui::window_may_call(invocation.window, invocation.command)) {
    invocation.responder.reject(invocation.command + " not allowed on window " + invocation.window);
    return;
  }
  if (invocation.command.starts_with(kShellPrefix)) {
    handle_shell_operation(shell, invocation);
    return;
  }
  // The responder and name are copied out because the invocation is moved into the hook.
  Responder responder = invocation.responder;
  std::string name = invocation.command;
  bool handled = hooks.command && hooks.command(std::move(invocation));
  // No hook, or one returning false, gives the same rejection as an unknown shell command.
  if (!handled) responder.reject("Command " + name + " not found");
}

}  // namespace shell
