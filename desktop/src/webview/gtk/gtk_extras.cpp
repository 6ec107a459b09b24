/*
 * GTK helpers for the desktop shell: a drawn fallback icon, a tray icon through the app-indicator
 * library, native file dialogs and an error box. The tray saves its icon as a PNG first, since the
 * indicator takes a file path, then builds a GTK menu whose items report their id through on_item,
 * and watches the exported D-Bus menu so on_touch fires as the menu opens. The file dialog answers
 * its Responder from the response signal.
 */
#include "webview/gtk/gtk_extras.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cmath>
#include <vector>

namespace shell::gtk {

GPtr<GdkPixbuf> make_default_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size;
  // The corner radius is a fifth of the side: size 64 gives 12.8.
  double r = s * 0.2;
  // A new sub-path keeps the first arc from being joined by a line to any current point; the four
  // arcs run clockwise from the top right corner.
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.09, 0.09, 0.08);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.91, 0.41, 0.23);
  cairo_set_line_width(cr, s * 0.11);
  // The ring's radius is 0.26 of the side and its stroke 0.11, so 16.64 and 7.04 at size 64; a
  // short diagonal stroke toward the lower right follows.
  cairo_arc(cr, s / 2, s / 2, s * 0.26, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.56, s * 0.56);
  cairo_line_to(cr, s * 0.80, s * 0.80);
  cairo_stroke(cr);
  cairo_destroy(cr);
  // Flushing finishes cairo's drawing before the pixels are copied out of the surface, which is
  // destroyed right after.
  cairo_surface_flush(surface);
  GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_get_from_surface(surface, 0, 0, size, size));
  cairo_surface_destroy(surface);
  return pixbuf;
}

namespace {

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(std::function<void(const std::string&)> on_item, std::function<void()> on_touch)
      : on_item_(std::move(on_item)), on_touch_(std::move(on_touch)) {}
  ~IndicatorTray() override {
    if (root_) {
      // Handlers are disconnected before the last reference goes, because they carry this, which
      // is about to be destroyed.
      for (gulong handler : touch_handlers_) g_signal_handler_disconnect(root_, handler);
      g_object_unref(root_);
    }
    if (indicator_) g_object_unref(indicator_);
  }

  common::Status build(const TraySpec& spec, const std::filesystem::path& icon_file) {
    indicator_ = app_indicator_new("quenmarle", icon_file.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return common::Error{"cannot create the tray icon"};
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* icon_item = nullptr;
    for (const auto& item : spec.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      if (item.id == spec.icon_item) icon_item = mi;
      // unique_ptr keeps each ItemData at a fixed address while ids_ grows, so the pointer handed
      // to the signal stays valid for the tray's life.
      ids_.push_back(std::make_unique<ItemData>(ItemData{this, item.id}));
      // The "+" turns the captureless lambda into a plain function pointer, which G_CALLBACK
      // needs.
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* d = static_cast<ItemData*>(data);
                         if (d->tray->on_item_) d->tray->on_item_(d->id);
                       }),
                       ids_.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // The indicator protocol has no double click; its secondary activation (a middle click)
    // activates this menu item instead.
    if (icon_item) app_indicator_set_secondary_activate_target(indicator_, icon_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    watch_menu_opening();
    return {};
  }

 private:
  struct ItemData {
    IndicatorTray* tray;
    std::string id;
  };
  // The tray host asks before it opens the menu (some say it opened instead): the user's
  // hand is on its way to Show.
  void watch_menu_opening() {
    DbusmenuServer* server = nullptr;
    // g_object_get hands back a new reference; the server's is released at once, while root_'s is
    // kept until the destructor.
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root_, nullptr);
    g_object_unref(server);
    if (!root_) return;
    touch_handlers_.push_back(
        g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                         G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                           static_cast<IndicatorTray*>(self)->touched();
                           return FALSE;
                         }),
                         this));
    touch_handlers_.push_back(g_signal_connect(
        root_, DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_OPENED,
        G_CALLBACK(+[](DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer self) -> gboolean {
          static_cast<IndicatorTray*>(self)->touched();
          return FALSE;
        }),
        this));
  }
  void touched() {
    if (on_touch_) on_touch_();
  }

  AppIndicator* indicator_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<gulong> touch_handlers_;
  std::vector<std::unique_ptr<ItemData>> ids_;
  std::function<void(const std::string&)> on_item_;
  std::function<void()> on_touch_;
};

}  // namespace

common::Result<std::unique_ptr<Tray>> make_tray(const TraySpec& spec, GdkPixbuf* icon,
                                                const std::filesystem::path& icon_dir,
                                                std::function<void(const std::string&)> on_item,
                                                std::function<void()> on_touch) {
  std::error_code ec;
  // Errors are ignored here; a missing folder shows up as the save below failing.
  std::filesystem::create_directories(icon_dir, ec);
  auto icon_file = icon_dir / "quenmarle-tray.png";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(icon, icon_file.c_str(), "png", &error, nullptr)) {
    std::string message = error ? error->message : "cannot write the tray icon";
    // The GError is freed only after its text is copied into message.
    if (error) g_error_free(error);
    return common::Error{message};
  }
  auto tray = std::make_unique<IndicatorTray>(std::move(on_item), std::move(on_touch));
  // On failure the half-built tray is destroyed, releasing whatever build had created.
  if (auto built = tray->build(spec, icon_file); !built) return built.error();
  return std::unique_ptr<Tray>(std::move(tray));
}

void run_file_dialog(GtkWindow* parent, bool save, const common::Json& options,
                     Responder responder) {
  // Only a true "directory" or "multiple" counts; saving ignores both, so a save dialog always
  // names one file.
  bool directory = options.value("directory", false) == true;
  bool multiple = !save && options.value("multiple", false) == true;
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(save ? "Save" : "Open", parent, action,
                                                             save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto it = options.find("defaultPath"); it != options.end() && it->is_string()) {
    std::filesystem::path p = it->get<std::string>();
    if (save) {
      // For saving, "docs/report.txt" opens in "docs" with "report.txt" filled in; for opening,
      // the whole path is taken as the folder.
      if (p.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    }
  }
  if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
        for (const auto& e : *ext) {
          // {"name":"Images","extensions":["png","jpg"]} adds the patterns "*.png" and "*.jpg";
          // non-string extensions are skipped.
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto held = std::make_unique<Responder>(std::move(responder));
  // The responder goes with the handler, when the dialog is finalised.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        // A cancelled or closed dialog resolves with null, a single choice with a string, and a
        // multiple choice with an array of paths.
        auto* r = static_cast<Responder*>(data);
        GtkFileChooser* c = GTK_FILE_CHOOSER(d);
        common::Json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gtk_file_chooser_get_select_multiple(c)) {
            result = common::Json::array();
            GSList* files = gtk_file_chooser_get_filenames(c);
            for (GSList* l = files; l; l = l->next) {
              result.push_back(static_cast<char*>(l->data));
              // The list and each name belong to the caller, so each name is freed after being
              // copied into the JSON.
              g_free(l->data);
            }
            g_slist_free(files);
          } else if (char* name = gtk_file_chooser_get_filename(c)) {
            result = name;
            g_free(name);
          }
        }
        // Resolving comes before the unref, because dropping the dialog's last reference finalises
        // it and runs the destroy notify that deletes r.
        r->resolve(result);
        // This releases the reference from gtk_file_chooser_native_new, so the dialog lives until
        // it answers.
        g_object_unref(d);
      }),
      held.release(), +[](gpointer data, GClosure*) { delete static_cast<Responder*>(data); },
      GConnectFlags(0));
  // Returns at once; the answer arrives later through the response handler on the GTK main loop.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_message_box(const std::string& caption, const std::string& text) {
  // The text goes through "%s" so any "%" in it is printed rather than read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  // gtk_dialog_run blocks in a nested main loop until the user presses OK or closes the box.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace shell::gtk
