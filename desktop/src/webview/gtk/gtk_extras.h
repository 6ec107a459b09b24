#pragma once

// GTK pieces of the desktop backend that are not windows: the default icon, the tray and the
// file dialogs. Main thread only.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "webview/shell.h"

namespace shell::gtk {

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// The application's icon, drawn once at `size` pixels.
GPtr<GdkPixbuf> make_default_icon(int size);

// The tray icon and its menu. Lives as long as the returned object. Activating the icon
// itself reaches `on_item` with the id of `TraySpec::icon_item`; the menu about to open
// reaches `on_touch`.
class Tray {
 public:
  virtual ~Tray() = default;
};
common::Result<std::unique_ptr<Tray>> make_tray(const TraySpec& spec, GdkPixbuf* icon,
                                                const std::filesystem::path& icon_dir,
                                                std::function<void(const std::string&)> on_item,
                                                std::function<void()> on_touch);

// Non-modal file dialogs; the responder gets the path(s) or null.
void run_file_dialog(GtkWindow* parent, bool save, const common::Json& options,
                     Responder responder);

void run_message_box(const std::string& caption, const std::string& text);

}  // namespace shell::gtk
