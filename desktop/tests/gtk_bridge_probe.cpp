// Runs the gtk backend under a display with a probe page: a command round trip, the "not
// found" answer, the window label, an event, a refused navigation. Exits 0 when all held and
// leaves a screenshot at argv[1].
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "common/json.h"
#include "webview/gtk/gtk_shell.h"

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><title>probe</title></head>
<body style="background:#2a6;color:#fff;font:24px sans-serif"><h1>Quenmarle bridge probe</h1>
<script src="/probe.js"></script></body></html>)";

constexpr const char* kScript = R"(
const pending = new Map();
let next = 1;
function call(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.quenmarle.postMessage(
      JSON.stringify({ id, cmd, args, window: 'forged' }));
  });
}
window.__quenmarle_bridge = {
  reply(id, ok, value) {
    const p = pending.get(id);
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  },
  event(m) {
    if (m.event === 'probe-event') {
      location.href = 'file:///etc/hostname';
      setTimeout(() => call('probe_done', { payload: m.payload, href: location.href }), 300);
    }
  },
};
(async () => {
  const echo = await call('probe_echo', { text: 'hi' });
  let err = null;
  try { await call('nope', {}); } catch (e) { err = e; }
  await call('probe_report', { echo, err, secure: window.isSecureContext,
                               label: window.__QUENMARLE_WINDOW__ });
})();
)";

int g_status = 2;
std::string g_failure = "timed out";

void finish(shell::Shell& s, int status, std::string why) {
  g_status = status;
  g_failure = std::move(why);
  s.exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string screenshot = argv[1];
  auto made = shell::make_gtk_shell(shell::GtkShellOptions{
      [](std::string_view path) {
        if (path == "/probe.js") {
          return desktop_ui::AssetResponse{kScript, "text/javascript", std::nullopt};
        }
        return desktop_ui::AssetResponse{kPage, "text/html",
                                         "default-src 'self'; script-src 'self'"};
      },
      std::filesystem::path(g_get_tmp_dir()) / ("qm-probe-" + std::to_string(::getpid())),
      {},
      {}});
  if (!made) {
    std::fprintf(stderr, "gtk backend: %s\n", made.error().message.c_str());
    return 77;
  }
  shell::Shell& s = **made;
  shell::Hooks hooks;
  hooks.command = [&s, &screenshot](shell::Invocation inv) {
    const auto& args = std::get<common::Json>(inv.payload);
    if (inv.window != "main") {
      finish(s, 1, "call came with window label " + inv.window);
      return true;
    }
    if (inv.command == "probe_echo") {
      inv.responder.resolve("echo:" + args.value("text", std::string()));
    } else if (inv.command == "probe_report") {
      common::Json want = {{"echo", "echo:hi"},
                           {"err", "Command nope not found"},
                           {"secure", true},
                           {"label", "main"}};
      inv.responder.resolve(nullptr);
      if (args != want) return finish(s, 1, "report: " + args.dump()), true;
      (void)s.emit("probe-event", {{"n", 42}});
    } else if (inv.command == "probe_done") {
      inv.responder.resolve(nullptr);
      if (args.value("payload", common::Json()) != common::Json{{"n", 42}}) {
        return finish(s, 1, "event: " + args.dump()), true;
      }
      if (!args.value("href", std::string()).starts_with("quenmarle://app/")) {
        return finish(s, 1, "navigation left the app: " + args.dump()), true;
      }
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                   gdk_window_get_height(root));
      if (shot) {
        gdk_pixbuf_save(shot, screenshot.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
      }
      finish(s, 0, "");
    } else {
      return false;
    }
    return true;
  };
  s.set_hooks(std::move(hooks));
  g_timeout_add_seconds(
      90,
      +[](gpointer data) -> gboolean {
        static_cast<shell::Shell*>(data)->exit(2);
        return G_SOURCE_REMOVE;
      },
      &s);
  int code = s.run();
  if (code != 0) std::fprintf(stderr, "bridge probe failed: %s\n", g_failure.c_str());
  return code == 0 ? g_status : code;
}
