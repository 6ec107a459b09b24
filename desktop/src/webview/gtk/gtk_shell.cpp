#include "webview/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "desktop_ui/app_config.h"
#include "platform/process.h"
#include "webview/gtk/gtk_extras.h"
#include "webview/gtk/session_bus.h"
#include "webview/logging.h"

namespace shell {

namespace {

using gtk::GPtr;

constexpr std::string_view kAppOrigin = "quenmarle://app/";

bool is_app_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(kAppOrigin);
}

// A JSON value as a script literal (U+2028/2029 are valid in script strings since ES2019).
std::string script_literal(const common::Json& value) {
  return common::to_compact(value);
}

// Our pages are small and local: past these shares of the limit the web and network
// processes free caches and collect garbage early (less by default: a share of the machine's
// memory). Nothing is ever killed for its size.
constexpr guint kMemoryLimitMb = 192;
constexpr double kConservativeShare = 0.4;
constexpr double kStrictShare = 0.6;

WebKitMemoryPressureSettings* make_memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictShare);
  return settings;
}

class GtkShell;

struct WindowEntry {
  std::string label;
  std::string uri;
  GtkWidget* window = nullptr;  // owned by GTK; destroyed with the shell
  // Null while the hidden window has given its page back.
  WebKitWebView* view = nullptr;
  // Counts the views made for this window, so that an answer meant for a page given back
  // never reaches the page made after it.
  std::uint64_t generation = 0;
  // Counts hides, so that a release decided for one hide never acts after a later show.
  std::uint64_t hides = 0;
  bool shown = false;
  // What the page given back kept for the page made next (handed over once).
  std::optional<common::Json> kept;
  GtkShell* shell = nullptr;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {}

  ~GtkShell() override {
    for (guint source : {wake_source_, trim_source_}) {
      if (source) g_source_remove(source);
    }
    for (auto& [label, entry] : windows_) {
      if (entry->window) gtk_widget_destroy(entry->window);
    }
  }

  common::Status init() {
    main_thread_ = std::this_thread::get_id();
    session_bus_ = gtk::start_session_bus_if_missing();
    if (!gtk_init_check(nullptr, nullptr)) return common::Error{"cannot open the display"};
    // Before the first data manager: these reach the network process too.
    std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>
        pressure(make_memory_pressure_settings(), &webkit_memory_pressure_settings_free);
    webkit_website_data_manager_set_memory_pressure_settings(pressure.get());
    auto base = options_.data_dir / "EBWebView" / "Default";
    GPtr<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                        (base / "Cache").c_str(), nullptr));
    context_.reset(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                        "memory-pressure-settings", pressure.get(), nullptr)));
    // Pages from our own scheme, nothing to go back or forward to: no page or object caches.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context_.get(), "quenmarle",
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<GtkShell*>(self)->serve(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), "quenmarle");
    icon_ = gtk::make_default_icon(64);
    if (!icon_) return common::Error{"cannot draw the application icon"};
    return {};
  }

  std::string_view backend_name() const override { return "gtk"; }
  void set_hooks(Hooks hooks) override { hooks_ = std::move(hooks); }

  int run() override {
    for (const auto& w : desktop_ui::app_config().windows) {
      if (!w.create_at_startup) continue;
      if (auto made = create_window(w, std::nullopt); !made) {
        log()->error("cannot create window {}: {}", w.label, common::chained_text(made.error()));
      }
    }
    post([this] {
      if (hooks_.setup) hooks_.setup();
    });
    gtk_main();
    if (hooks_.exit) hooks_.exit();
    // The process ends without unwinding: the bus and what it started end here.
    session_bus_.reset();
    return exit_code_;
  }

  void exit(int code) override {
    post([this, code] {
      if (exiting_) return;
      exiting_ = true;
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  void post(std::function<void()> fn) override {
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task.release(), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  common::Status create_window(const desktop_ui::WindowConfig& config,
                               std::optional<Position> position) override {
    return on_main([&]() -> common::Status { return create_window_now(config, position); });
  }

  bool has_window(std::string_view label) override {
    return on_main([&] { return find(label) != nullptr; });
  }

  common::Status show_window(std::string_view label) override {
    return with_window(label, [this](WindowEntry& w) {
      w.shown = true;
      if (!w.view) {
        make_view(w);
        if (w.label == "main" && options_.main_page_released) options_.main_page_released(false);
      }
      if (w.label == "main") schedule_wake(-1);
      gtk_widget_show_all(w.window);
    });
  }
  common::Status hide_window(std::string_view label) override {
    return with_window(label, [this](WindowEntry& w) {
      gtk_widget_hide(w.window);
      w.shown = false;
      release_later(w);
    });
  }
  common::Status unminimize_window(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  common::Status focus_window(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  common::Status minimize_window(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  common::Status toggle_maximize_window(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) {
      GtkWindow* win = GTK_WINDOW(w.window);
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    });
  }
  common::Status start_drag_window(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  common::Status request_close_window(std::string_view label) override {
    if (!has_window(label)) return common::Error{"window not found: " + std::string(label)};
    post([this, l = std::string(label)] { close_requested(l); });
    return {};
  }
  bool has_default_icon() const override { return icon_ != nullptr; }
  common::Status set_window_icon_to_default(std::string_view label) override {
    return with_window(
        label, [this](WindowEntry& w) { gtk_window_set_icon(GTK_WINDOW(w.window), icon_.get()); });
  }

  std::optional<Monitor> primary_monitor() override {
    return on_main([]() -> std::optional<Monitor> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      if (!m) return std::nullopt;
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      int scale = gdk_monitor_get_scale_factor(m);
      return Monitor{g.width * scale, g.height * scale, static_cast<double>(scale)};
    });
  }

  common::Status emit(std::string_view event, const common::Json& payload) override {
    if (!valid_event_name(event)) return common::Error{"invalid event name"};
    std::string script = "window.__quenmarle_bridge && window.__quenmarle_bridge.event(" +
                         script_literal(common::Json{{"event", event}, {"payload", payload}}) +
                         ");";
    // Queued in order, so one sender's events reach each page in the order sent.
    post([this, script = std::move(script)] {
      for (auto& [label, entry] : windows_) {
        if (entry->view) evaluate(*entry, script);
      }
    });
    return {};
  }

  common::Status create_tray(const TraySpec& spec) override {
    return on_main([&]() -> common::Status {
      auto tray =
          gtk::make_tray(spec, icon_.get(), options_.data_dir, [this](const std::string& id) {
            if (hooks_.tray_menu) hooks_.tray_menu(id);
          });
      if (!tray) return tray.error();
      tray_ = std::move(*tray);
      return {};
    });
  }

  void dialog_save(const common::Json& options, Responder responder) override {
    post([this, options, responder] {
      gtk::run_file_dialog(main_gtk_window(), true, options, responder);
    });
  }
  void dialog_open(const common::Json& options, Responder responder) override {
    post([this, options, responder] {
      gtk::run_file_dialog(main_gtk_window(), false, options, responder);
    });
  }

  common::Status open_url(const std::string& url) override {
    return platform::open_with_default_handler(url);
  }

  void message_box(const std::string& caption, const std::string& text) override {
    on_main([&] {
      gtk::run_message_box(caption, text);
      return 0;
    });
  }

 private:
  // Runs `fn` on the main thread and waits for its result.
  template <typename F>
  auto on_main(F&& fn) -> decltype(fn()) {
    if (std::this_thread::get_id() == main_thread_) return fn();
    using R = decltype(fn());
    std::promise<R> promise;
    auto future = promise.get_future();
    post([&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise.set_value();
      } else {
        promise.set_value(fn());
      }
    });
    return future.get();
  }

  template <typename F>
  common::Status with_window(std::string_view label, F fn) {
    return on_main([&]() -> common::Status {
      WindowEntry* w = find(label);
      if (!w) return common::Error{"window not found: " + std::string(label)};
      fn(*w);
      return {};
    });
  }

  WindowEntry* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  GtkWindow* main_gtk_window() {
    WindowEntry* w = find("main");
    return w ? GTK_WINDOW(w->window) : nullptr;
  }

  void close_requested(const std::string& label) {
    bool keep = hooks_.close_requested && hooks_.close_requested(label);
    if (keep) return;
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    GtkWidget* window = it->second->window;
    windows_.erase(it);
    gtk_widget_destroy(window);
  }

  common::Status create_window_now(const desktop_ui::WindowConfig& config,
                                   std::optional<Position> position) {
    std::string label(config.label);
    if (find(label)) return common::Error{"a window with the label " + label + " already exists"};
    auto entry = std::make_unique<WindowEntry>();
    entry->label = label;
    entry->shell = this;
    std::string page(config.page);
    if (page.starts_with('/')) page.erase(0, 1);
    entry->uri = std::string(kAppOrigin) + page;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry->window = window;
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, std::string(config.title).c_str());
    gtk_window_set_default_size(win, config.inner_size.width, config.inner_size.height);
    if (config.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = config.min_inner_size->width;
      hints.min_height = config.min_inner_size->height;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_focus_on_map(win, config.focus);
    if (icon_) gtk_window_set_icon(win, icon_.get());
    if (position) {
      gtk_window_move(win, position->x, position->y);
    } else if (config.center) {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* w = static_cast<WindowEntry*>(data);
                       std::string label = w->label;
                       w->shell->close_requested(label);
                       return TRUE;  // the hook decided; GTK must not destroy it by itself
                     }),
                     entry.get());

    make_view(*entry);
    if (config.visible) {
      entry->shown = true;
      gtk_widget_show_all(window);
    }
    windows_.emplace(label, std::move(entry));
    return {};
  }

  // The window's web view with our bridge, loading its page. In the web process of another
  // window's view where there is one: one process for the main window and the overlays.
  void make_view(WindowEntry& entry) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string label_script =
        "window.__QUENMARLE_WINDOW__ = " + script_literal(common::Json(entry.label)) + ";";
    if (entry.kept) {
      label_script += "window.__QUENMARLE_KEPT__ = " + script_literal(*entry.kept) + ";";
      entry.kept.reset();
    }
    WebKitUserScript* script =
        webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(
        content, "script-message-received::quenmarle",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* w = static_cast<WindowEntry*>(data);
          w->shell->on_message(*w, result);
        }),
        &entry);
    webkit_user_content_manager_register_script_message_handler(content, "quenmarle");

    WebKitWebView* related = nullptr;
    for (auto& [label, other] : windows_) {
      if (other.get() != &entry && other->view) related = other->view;
    }
    GtkWidget* view =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "user-content-manager", content, nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                          "user-content-manager", content, nullptr));
    g_object_unref(content);
    entry.view = WEBKIT_WEB_VIEW(view);
    ++entry.generation;
    WebKitSettings* settings = webkit_web_view_get_settings(entry.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Our pages never go back or forward.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), &entry);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(entry.window), view);
    webkit_web_view_load_uri(entry.view, entry.uri.c_str());
    gtk_widget_show(view);
  }

  // A hidden window gives its page and, with the last page, the web process back. What the
  // pages keep lives natively or in the web view's storage; the page is made again when the
  // window is shown. The main window's page checks when reminders fall due: before it goes,
  // it says when the next one does, and is made again (hidden) then.
  void release_later(WindowEntry& w) {
    if (!w.view || (options_.may_release && !options_.may_release(w.label))) return;
    const std::uint64_t hide = ++w.hides;
    const std::string label = w.label;
    ask_next_wake(w, [this, label, hide](std::optional<long long> wake_ms) {
      WindowEntry* entry = find(label);
      if (!entry || entry->shown || entry->hides != hide || !entry->view) return;
      // A page that cannot say keeps running.
      if (!wake_ms) return;
      ask_kept(*entry, [this, label, hide, wake = *wake_ms](std::optional<common::Json> kept) {
        WindowEntry* entry = find(label);
        if (!entry || entry->shown || entry->hides != hide || !entry->view) return;
        // A page that cannot say what it keeps keeps running: nothing the user sees is lost.
        if (!kept) return;
        entry->kept = std::move(kept);
        schedule_wake(wake);
        GtkWidget* view = GTK_WIDGET(entry->view);
        entry->view = nullptr;
        gtk_widget_destroy(view);
        if (label == "main" && options_.main_page_released) options_.main_page_released(true);
        trim_later();
      });
    });
  }

  // What the page given back held in this process (its connection, buffers, images) is freed
  // over the next moments; the heap keeps the freed pages mapped until told otherwise.
  void trim_later() {
    if (trim_source_) return;
    trim_source_ = g_timeout_add_seconds(
        kTrimAfterSeconds,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->trim_source_ = 0;
          malloc_trim(0);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // What the page keeps for the one made after it (screens, drafts): an object, {} for a page
  // that keeps nothing; nothing when the page answers otherwise.
  void ask_kept(WindowEntry& w, std::function<void(std::optional<common::Json>)> done) {
    ask(w, "typeof window.__quenmarle_kept === 'function' ? window.__quenmarle_kept() : '{}'",
        [done = std::move(done)](JSCValue* value) {
          std::optional<common::Json> kept;
          if (value && jsc_value_is_string(value)) {
            std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
            if (text && std::strlen(text.get()) <= kKeptMaxBytes) {
              kept = common::parse_lenient(text.get());
              if (kept && !kept->is_object()) kept.reset();
            }
          }
          done(std::move(kept));
        });
  }

  // The milliseconds until the next reminder falls due, -1 for none; nothing when the page
  // cannot say.
  void ask_next_wake(WindowEntry& w, std::function<void(std::optional<long long>)> done) {
    ask(w, kNextWakeScript, [done = std::move(done)](JSCValue* value) {
      std::optional<long long> ms;
      if (value && jsc_value_is_number(value)) {
        double d = jsc_value_to_double(value);
        if (d >= -1) ms = static_cast<long long>(d);
      }
      done(ms);
    });
  }

  // Runs `script` in the window's page; `done` gets its value, null when it failed.
  static void ask(WindowEntry& w, const std::string& script, std::function<void(JSCValue*)> done) {
    auto held = std::make_unique<std::function<void(JSCValue*)>>(std::move(done));
    webkit_web_view_evaluate_javascript(
        w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(JSCValue*)>> fn(
              static_cast<std::function<void(JSCValue*)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          (*fn)(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
        },
        held.release());
  }

  // Only the main window's page checks reminders; an overlay's storage is the same, so any
  // page's answer places the main page's wake.
  void schedule_wake(long long ms) {
    if (wake_source_) g_source_remove(wake_source_);
    wake_source_ = 0;
    WindowEntry* main = find("main");
    if (ms < 0 || !main || (main->view && main->shown)) return;
    wake_source_ = g_timeout_add(
        static_cast<guint>(std::min<long long>(ms, G_MAXUINT)),
        +[](gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          shell->wake_source_ = 0;
          shell->wake_main();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The main page, hidden, runs its due check as it starts; it goes again a while later.
  void wake_main() {
    WindowEntry* main = find("main");
    if (!main || main->view) return;
    make_view(*main);
    if (options_.main_page_released) options_.main_page_released(false);
    g_timeout_add_seconds(
        kWakeHoldSeconds,
        +[](gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          if (WindowEntry* m = shell->find("main"); m && !m->shown) shell->release_later(*m);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Serves quenmarle://app/<path> from the embedded assets.
  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string_view rest = std::string_view(uri).substr(kAppOrigin.size() - 1);
    auto cut = rest.find_first_of("?#");
    std::string path(rest.substr(0, cut));
    auto asset = options_.assets(path);
    auto body = std::make_unique<std::string>(std::move(asset.body));
    gsize size = body->size();
    const char* bytes = body->data();
    // The bytes stay with the string until the stream lets go of them.
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes, size, +[](gpointer p) { delete static_cast<std::string*>(p); }, body.release());
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes));
    g_bytes_unref(gbytes);
    GPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(response.get(), asset.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers set here replace the content type given above.
    soup_message_headers_append(headers, "Content-Type", asset.mime_type.c_str());
    if (asset.content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  asset.content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Navigation stays on our own pages; anything else goes to the system's handler, as far as
  // the window may open links at all.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    const auto* entry = static_cast<const WindowEntry*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    std::string target = uri ? uri : "";
    if (auto allowed = may_open_url(entry->label, target); allowed) {
      (void)platform::open_with_default_handler(target);
    } else {
      log()->warn("refused navigation to {}: {}", target, common::chained_text(allowed.error()));
    }
    return TRUE;
  }

  void on_message(WindowEntry& w, WebKitJavascriptResult* result) {
    // Only our own pages may call; a page that navigated elsewhere is not answered.
    if (!is_app_uri(webkit_web_view_get_uri(w.view))) {
      log()->warn("refused a command call from {}", webkit_web_view_get_uri(w.view));
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto call = common::parse_lenient(text ? text : "");
    g_free(text);
    if (!call || !call->is_object()) return;
    auto id = call->find("id");
    auto cmd = call->find("cmd");
    if (id == call->end() || !id->is_number_integer() || cmd == call->end() || !cmd->is_string()) {
      return;
    }
    common::Json args = common::Json::object();
    if (auto a = call->find("args"); a != call->end()) args = *a;
    std::string label = w.label;
    std::string id_text = script_literal(*id);
    const std::uint64_t generation = w.generation;
    Responder responder([this, label, id_text, generation](bool ok, const common::Json& value) {
      std::string script = "window.__quenmarle_bridge && window.__quenmarle_bridge.reply(" +
                           id_text + ", " + (ok ? "true" : "false") + ", " + script_literal(value) +
                           ");";
      // Only to the page that asked: a page made again has its own calls.
      post([this, label, generation, script = std::move(script)] {
        WindowEntry* target = find(label);
        if (target && target->view && target->generation == generation) evaluate(*target, script);
      });
    });
    // The window label is the one this view belongs to, whatever the page claims.
    route_call(*this, hooks_,
               Invocation{cmd->get<std::string>(), std::move(args), label, std::move(responder)});
  }

  static void evaluate(WindowEntry& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Long enough for the web process to be gone and its connection closed.
  static constexpr guint kTrimAfterSeconds = 5;
  // How long a page woken for a reminder stays before it goes again.
  static constexpr guint kWakeHoldSeconds = 60;
  // Drafts and screens, not documents: a page keeping more is not given back.
  static constexpr std::size_t kKeptMaxBytes = 1 << 20;
  // The next time a reminder falls due, from the reminders' list in the pages' storage (the
  // main page's store keeps it under this key; finished ones have no time of their own).
  static inline const std::string kNextWakeScript = R"JS((() => {
  try {
    const list = JSON.parse(localStorage.getItem('quenmarle-reminders') || '[]');
    const now = Date.now();
    let next = -1;
    for (const r of Array.isArray(list) ? list : []) {
      if (!r || typeof r !== 'object' || r.status === 'done' || r.status === 'dismissed') continue;
      const at = Date.parse(r.status === 'snoozed' && r.snoozeUntil ? r.snoozeUntil : r.dueAt);
      if (Number.isFinite(at) && at > now && (next < 0 || at - now < next)) next = at - now;
    }
    return next;
  } catch {
    return -2;
  }
})())JS";

  std::unique_ptr<gtk::SessionBus> session_bus_;
  guint wake_source_ = 0;
  guint trim_source_ = 0;
  GtkShellOptions options_;
  Hooks hooks_;
  std::thread::id main_thread_;
  GPtr<WebKitWebContext> context_;
  GPtr<GdkPixbuf> icon_;
  std::unique_ptr<gtk::Tray> tray_;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace

common::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  if (!options.assets) {
    options.assets = [](std::string_view path) { return desktop_ui::serve_asset(path, false); };
  }
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto ready = shell->init(); !ready) return ready.error();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace shell
