#include "webview/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/redact.h"
#include "desktop_ui/app_config.h"
#include "platform/process.h"
#include "webview/gtk/gtk_extras.h"
#include "webview/gtk/page_keeping.h"
#include "webview/gtk/page_process.h"
#include "webview/gtk/page_socket.h"
#include "webview/gtk/session_bus.h"
#include "webview/logging.h"
#include "webview/page_call.h"
#include "window_process/protocol.h"

namespace shell {

namespace {

using gtk::GPtr;

using window_process::kAppOrigin;

constexpr const char* kWindowProgramName = "dravimor-velmoran-window";
constexpr const char* kWindowClass = "quenmarle";

// A JSON value as a script literal (U+2028/2029 are valid in script strings since ES2019).
std::string script_literal(const common::Json& value) {
  return common::to_compact(value);
}

class GtkShell;

struct WindowEntry {
  std::string label;
  std::string uri;
  GtkWidget* window = nullptr;  // owned by GTK; destroyed with the shell
  // The page in the window process, none while the hidden window has given it back. Never
  // the same twice: an answer meant for a page given back never reaches the one after it.
  std::optional<std::uint64_t> view;
  // Where the page is drawn; owned by the window.
  GtkWidget* socket = nullptr;
  // Counts hides, so that a release decided for one hide never acts after a later show.
  std::uint64_t hides = 0;
  bool shown = false;
  gtk::KeptPage kept;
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
    // This process draws only the tray and the windows' frames: without GL, no GL driver is
    // loaded here (tens of MB held all day). Read once, at the start; what we start (the
    // window process, the user's browser) keeps the user's setting.
    const bool gl_set = getenv("GDK_GL") != nullptr;
    if (!gl_set) setenv("GDK_GL", "disable", 1);
    // The pages are embedded over X (a Wayland session's X server too).
    gdk_set_allowed_backends("x11");
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (!gl_set) unsetenv("GDK_GL");
    if (!opened) return common::Error{"cannot open the display"};
    pages_.emplace(options_.window_program, options_.data_dir,
                   gtk::PageProcess::Handlers{
                       [this](std::uint64_t view, std::string text) { on_message(view, text); },
                       [this](std::uint64_t view, std::string url) { on_open(view, url); },
                       [this](std::uint64_t view, std::string text) { on_kept(view, text); },
                       options_.assets, [this] { pages_lost(); }});
    icon_ = gtk::make_default_icon(64);
    if (!icon_) return common::Error{"cannot draw the application icon"};
    // Our windows wear the pages' background while their page starts.
    GPtr<GtkCssProvider> css(gtk_css_provider_new());
    const std::string rule = std::string("window.") + kWindowClass +
                             " { background-color: " + window_process::kBackgroundCss + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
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
    // The pages go with the app.
    pages_.reset();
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
        if (entry->view) pages_->eval(*entry->view, script);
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
    log()->info("opening a link to {} in the default browser", common::url_for_log(url));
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
    // Its page goes with it (the window process with the last page).
    drop_view(*it->second);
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
    gtk_style_context_add_class(gtk_widget_get_style_context(window), kWindowClass);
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

  // The window's page, drawn in a socket of the window by the window process (started for
  // the first page), with our bridge. All pages share one web process there.
  void make_view(WindowEntry& entry) {
    std::string first_script =
        "window.__QUENMARLE_WINDOW__ = " + script_literal(common::Json(entry.label)) + ";";
    first_script += entry.kept.take_script();
    GtkWidget* socket = gtk::make_page_socket();
    gtk_container_add(GTK_CONTAINER(entry.window), socket);
    gtk_widget_show(socket);
    gtk_widget_realize(socket);
    auto view = pages_->make_view(gtk::page_socket_id(socket), entry.uri, first_script);
    if (!view) {
      log()->error("cannot show the page of window {}: {}", entry.label,
                   common::chained_text(view.error()));
      gtk_widget_destroy(socket);
      return;
    }
    entry.socket = socket;
    entry.view = *view;
    gtk_widget_grab_focus(socket);
  }

  // Takes the page out of the window; the window process ends with its last page.
  void drop_view(WindowEntry& entry) {
    if (!entry.view) return;
    const std::uint64_t view = *entry.view;
    entry.view.reset();
    GtkWidget* socket = std::exchange(entry.socket, nullptr);
    pages_->drop_view(view);
    if (socket) gtk_widget_destroy(socket);
  }

  // The window process ended by itself (it crashed or was killed): shown windows get their
  // pages again, unless it ended just as soon the time before.
  void pages_lost() {
    const auto now = std::chrono::steady_clock::now();
    const bool again = now - last_lost_ > kLostAgainWithin;
    last_lost_ = now;
    for (auto& [label, entry] : windows_) {
      entry->view.reset();
      entry->kept.lost();
      if (GtkWidget* socket = std::exchange(entry->socket, nullptr)) gtk_widget_destroy(socket);
    }
    if (!again) {
      log()->error(
          "the window process ended twice within {} s: pages are shown again on the "
          "next show",
          kLostAgainWithin.count());
      return;
    }
    for (auto& [label, entry] : windows_) {
      if (entry->shown) make_view(*entry);
    }
  }

  // A hidden window gives its page and, with the last page, the web process back. What the
  // pages keep lives natively or in the web view's storage; the page is made again when the
  // window is shown. The main window's page checks when reminders fall due: before it goes,
  // it says when the next one does, and is made again (hidden) then.
  void release_later(WindowEntry& w) {
    if (!w.view) return;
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
        entry->kept.released(std::move(*kept));
        schedule_wake(wake);
        drop_view(*entry);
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
        [done = std::move(done)](std::optional<common::Json> value) {
          std::optional<common::Json> kept;
          if (value && value->is_string())
            kept = gtk::parse_kept(value->get_ref<const std::string&>());
          done(std::move(kept));
        });
  }

  // The milliseconds until the next reminder falls due, -1 for none; nothing when the page
  // cannot say.
  void ask_next_wake(WindowEntry& w, std::function<void(std::optional<long long>)> done) {
    ask(w, kNextWakeScript, [done = std::move(done)](std::optional<common::Json> value) {
      std::optional<long long> ms;
      if (value && value->is_number()) {
        double d = value->get<double>();
        if (d >= -1) ms = static_cast<long long>(d);
      }
      done(ms);
    });
  }

  // Runs `script` in the window's page; `done` gets its value, nothing when it failed.
  void ask(WindowEntry& w, const std::string& script,
           std::function<void(std::optional<common::Json>)> done) {
    if (!w.view) {
      done(std::nullopt);
      return;
    }
    pages_->ask(*w.view, script, std::move(done));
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

  WindowEntry* find_view(std::uint64_t view) {
    for (auto& [label, entry] : windows_) {
      if (entry->view == view) return entry.get();
    }
    return nullptr;
  }

  // A page's navigation away from our pages goes to the system's handler, as far as the
  // window may open links at all.
  void on_open(std::uint64_t view, const std::string& target) {
    WindowEntry* entry = find_view(view);
    if (!entry) return;
    if (auto allowed = may_open_url(entry->label, target); allowed) {
      (void)open_url(target);
    } else {
      // The refusal's text holds the whole URL, which may carry a state or a code.
      log()->warn("refused navigation to {} in window {}", common::url_for_log(target),
                  entry->label);
    }
  }

  void on_kept(std::uint64_t view, const std::string& text) {
    WindowEntry* w = find_view(view);
    if (!w) return;
    if (auto kept = gtk::parse_kept(text)) w->kept.told(std::move(*kept));
  }

  // The window process hears only our own pages.
  void on_message(std::uint64_t view, const std::string& text) {
    WindowEntry* w = find_view(view);
    if (!w) return;
    auto call = parse_page_call(text);
    // The reply finds its call by the page's number.
    if (!call || !call->id) return;
    std::string id_text = script_literal(*call->id);
    Responder responder([this, view, id_text](bool ok, const common::Json& value) {
      std::string script = "window.__quenmarle_bridge && window.__quenmarle_bridge.reply(" +
                           id_text + ", " + (ok ? "true" : "false") + ", " + script_literal(value) +
                           ");";
      // Only to the page that asked: a page made again has its own calls.
      post([this, view, script = std::move(script)] { pages_->eval(view, script); });
    });
    // The window label is the one this view belongs to, whatever the page claims.
    route_call(*this, hooks_,
               Invocation{std::move(call->command), std::move(call->args), w->label,
                          std::move(responder)});
  }

  // Long enough for the window process to be gone and its connection closed.
  static constexpr guint kTrimAfterSeconds = 5;
  // How long a page woken for a reminder stays before it goes again.
  static constexpr guint kWakeHoldSeconds = 60;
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
  std::optional<gtk::PageProcess> pages_;
  std::chrono::steady_clock::time_point last_lost_{};
  static constexpr std::chrono::seconds kLostAgainWithin{10};
  GPtr<GdkPixbuf> icon_;
  std::unique_ptr<gtk::Tray> tray_;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

std::filesystem::path find_window_program() {
  std::error_code ec;
  if (auto exe = platform::current_exe()) {
    auto beside = exe->parent_path() / kWindowProgramName;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
#ifdef QM_BUILD_WINDOW_PROGRAM
  std::filesystem::path built(QM_BUILD_WINDOW_PROGRAM);
  if (std::filesystem::is_regular_file(built, ec)) return built;
#endif
  return {};
}

}  // namespace

common::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  if (options.window_program.empty()) options.window_program = find_window_program();
  if (options.window_program.empty()) {
    return common::Error{std::string("the window program ") + kWindowProgramName +
                         " is missing beside the app"};
  }
  if (!options.assets) {
    options.assets = [](std::string_view path) { return desktop_ui::serve_asset(path, false); };
  }
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto ready = shell->init(); !ready) return ready.error();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace shell
