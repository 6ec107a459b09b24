/*
 * A GTK desktop shell whose windows host their pages through a separate window process, with tray
 * and dialog helpers from gtk_extras and hidden-page release from PageKeeping. Every call may come
 * from any thread: `post` queues work on the GLib main loop, and `on_main` runs it there and waits
 * for the result, so `windows_`, `pages_` and `keeping_` are touched only on the main thread. Page
 * messages arrive through `PageProcess` handlers, are looked up by view number and routed as
 * invocations whose replies are evaluated back in the asking page. `init` must run before `run`,
 * which creates the startup windows, spins `gtk_main` and then tears down the pages and the
 * session bus.
 */
#include "webview/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <stdlib.h>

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

// One per window, held in `windows_` through a unique_ptr, so its address stays fixed while it is
// the data pointer of the window's delete-event handler; `shell` lets that plain callback reach
// back into the shell.
struct WindowEntry {
  gtk::WindowPage page;  // its label too
  std::string uri;
  GtkWidget* window = nullptr;  // owned by GTK; destroyed with the shell
  // Where the page is drawn; owned by the window.
  GtkWidget* socket = nullptr;
  GtkShell* shell = nullptr;
};

// Public methods may be called from other threads; each one either hops to the main thread with
// `on_main`/`with_window` or queues its work with `post`.
class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {}

  // `keeping_` goes first: its destructor removes its pending GLib timeouts, so none can fire and
  // look up windows that are being destroyed next.
  ~GtkShell() override {
    keeping_.reset();
    for (auto& [label, entry] : windows_) {
      if (entry->window) gtk_widget_destroy(entry->window);
    }
  }

  // Records the main thread first, because `on_main` compares against it; `pages_` is made before
  // `keeping_`, whose `ask` port forwards into `pages_`.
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
                       options_.assets, [this] { keeping_->lost(); }});
    gtk::PageKeeping::Ports ports;
    ports.find = [this](std::string_view label) -> gtk::WindowPage* {
      WindowEntry* w = find(label);
      return w ? &w->page : nullptr;
    };
    ports.each = [this](const std::function<void(gtk::WindowPage&)>& fn) {
      for (auto& [label, entry] : windows_) fn(entry->page);
    };
    // `entry_of` dereferences `find` unchecked, so PageKeeping may only hand back pages whose
    // label is still in `windows_`.
    ports.make_page = [this](gtk::WindowPage& page) { make_view(entry_of(page)); };
    ports.drop_page = [this](gtk::WindowPage& page) { drop_view(entry_of(page)); };
    ports.ask = [this](std::uint64_t view, const std::string& script,
                       std::function<void(std::optional<common::Json>)> done) {
      pages_->ask(view, script, std::move(done));
    };
    ports.main_page_released = options_.main_page_released;
    keeping_.emplace(std::move(ports));
    // Drawn once at 64 pixels and shared by every window and the tray; without it `init` fails.
    icon_ = gtk::make_default_icon(64);
    if (!icon_) return common::Error{"cannot draw the application icon"};
    // Our windows wear the pages' background while their page starts.
    GPtr<GtkCssProvider> css(gtk_css_provider_new());
    // Yields `window.quenmarle { background-color: ...; }`, matching the style class that
    // `create_window_now` adds to each window.
    const std::string rule = std::string("window.") + kWindowClass +
                             " { background-color: " + window_process::kBackgroundCss + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    // GTK holds its own reference to the provider once it is added for the screen, so releasing
    // `css` at the end of this scope leaves the rule in force.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return {};
  }

  std::string_view backend_name() const override { return "gtk"; }
  void set_hooks(Hooks hooks) override { hooks_ = std::move(hooks); }

  // Startup windows are made before the loop runs; `create_window` calls `create_window_now`
  // directly here because this is the main thread, and a failed window is logged without stopping
  // the others.
  int run() override {
    for (const auto& w : desktop_ui::app_config().windows) {
      if (!w.create_at_startup) continue;
      if (auto made = create_window(w, std::nullopt); !made) {
        log()->error("cannot create window {}: {}", w.label, common::chained_text(made.error()));
      }
    }
    // Posted so the setup hook runs only once `gtk_main` is dispatching, after the startup windows
    // exist.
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

  // Only the first exit counts: for example exit(2) followed by exit(0) quits the loop once and
  // `run` returns 2.
  void exit(int code) override {
    post([this, code] {
      if (exiting_) return;
      exiting_ = true;
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  // The idle source fires once and is removed; its destroy notify frees the heap copy of `fn`,
  // whether or not it ran. Tasks of equal priority run in the order they were posted.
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
    // Capturing by reference is sound because `on_main` does not return until the lambda has run.
    return on_main([&]() -> common::Status { return create_window_now(config, position); });
  }

  bool has_window(std::string_view label) override {
    return on_main([&] { return find(label) != nullptr; });
  }

  common::Status show_window(std::string_view label) override {
    return with_window(label, [this](WindowEntry& w) {
      keeping_->shown(w.page);
      gtk_widget_show_all(w.window);
    });
  }
  common::Status hide_window(std::string_view label) override {
    return with_window(label, [this](WindowEntry& w) {
      gtk_widget_hide(w.window);
      keeping_->hidden(w.page);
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
  // Starts a move drag with button 1 at the pointer's current screen position; with no pointer
  // device the call does nothing and still reports success.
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
  // The close goes through `close_requested` later on the main loop, so the window may already be
  // gone by then; `close_requested` then returns without effect.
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

  // Falls back to the first monitor when none is marked primary; sizes are in device pixels, e.g.
  // a 1920x1080 logical monitor at scale 2 gives 3840x2160 with scale 2.0.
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

  // The script is built on the calling thread; only windows whose page currently has a view
  // receive the event, and a released page misses it.
  common::Status emit(std::string_view event, const common::Json& payload) override {
    if (!valid_event_name(event)) return common::Error{"invalid event name"};
    std::string script = "window.__quenmarle_bridge && window.__quenmarle_bridge.event(" +
                         script_literal(common::Json{{"event", event}, {"payload", payload}}) +
                         ");";
    // Queued in order, so one sender's events reach each page in the order sent.
    post([this, script = std::move(script)] {
      for (auto& [label, entry] : windows_) {
        if (entry->page.view) pages_->eval(*entry->page.view, script);
      }
    });
    return {};
  }

  // On success the new tray replaces `tray_`, destroying any earlier one; on failure the earlier
  // tray stays.
  common::Status create_tray(const TraySpec& spec) override {
    return on_main([&]() -> common::Status {
      auto tray = gtk::make_tray(
          spec, icon_.get(), options_.data_dir,
          [this](const std::string& id) {
            if (hooks_.tray_menu) hooks_.tray_menu(id);
          },
          [this] {
            if (keeping_) keeping_->touched();
          });
      if (!tray) return tray.error();
      tray_ = std::move(*tray);
      return {};
    });
  }

  // Queued rather than waited for: the responder hears later, and the dialog is parented to the
  // main window, or to none when it does not exist.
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

  // Runs on the calling thread; it touches no GTK state.
  common::Status open_url(const std::string& url) override {
    log()->info("opening a link to {} in the default browser", common::url_for_log(url));
    return platform::open_with_default_handler(url);
  }

  // Blocks the caller until the box returns; the dummy 0 gives the lambda a non-void result.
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
    // Called on the main thread, the function runs inline; posting it and waiting would block the
    // very loop that has to run it.
    if (std::this_thread::get_id() == main_thread_) return fn();
    using R = decltype(fn());
    std::promise<R> promise;
    auto future = promise.get_future();
    // Locals are captured by reference because `future.get()` keeps this frame alive until the
    // task has run; the caller waits as long as the main loop has not dispatched it.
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

  // A missing label yields an error status instead of running `fn`.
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

  WindowEntry& entry_of(gtk::WindowPage& page) { return *find(page.label); }

  GtkWindow* main_gtk_window() {
    WindowEntry* w = find(kMainWindow);
    return w ? GTK_WINDOW(w->window) : nullptr;
  }

  // A close hook returning true keeps the window. Otherwise the page is dropped first, then the
  // entry is erased and the saved widget pointer destroyed, since erasing frees the entry that
  // held it.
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

  // Duplicate labels are refused. The page path loses one leading slash before the app origin is
  // prefixed, so "/index.html" and "index.html" give the same URI.
  common::Status create_window_now(const desktop_ui::WindowConfig& config,
                                   std::optional<Position> position) {
    std::string label(config.label);
    if (find(label)) return common::Error{"a window with the label " + label + " already exists"};
    auto entry = std::make_unique<WindowEntry>();
    entry->page.label = label;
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
    // An explicit position wins over `center`; without either GTK places the window itself.
    if (position) {
      gtk_window_move(win, position->x, position->y);
    } else if (config.center) {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }
    // Returning TRUE stops GTK's default destroy, so the window ends only through
    // `close_requested`, which the hook may veto.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* w = static_cast<WindowEntry*>(data);
                       std::string label = w->page.label;
                       w->shell->close_requested(label);
                       return TRUE;  // the hook decided; GTK must not destroy it by itself
                     }),
                     entry.get());

    // Runs before the entry is inserted, since `make_view` reaches everything through the entry; a
    // failed page is only logged, and the window is still created and reported as made.
    make_view(*entry);
    // Sets `shown` directly instead of going through `keeping_->shown`, because the page was just
    // made.
    if (config.visible) {
      entry->page.shown = true;
      gtk_widget_show_all(window);
    }
    windows_.emplace(label, std::move(entry));
    return {};
  }

  // The window's page, drawn in a socket of the window by the window process (started for
  // the first page), with our bridge. All pages share one web process there.
  void make_view(WindowEntry& entry) {
    // The page first learns its window label, then gets any state kept from its previous page;
    // `take_script` moves that state into `live_`.
    std::string first_script =
        "window.__QUENMARLE_WINDOW__ = " + script_literal(common::Json(entry.page.label)) + ";";
    first_script += entry.page.kept.take_script();
    GtkWidget* socket = gtk::make_page_socket();
    gtk_container_add(GTK_CONTAINER(entry.window), socket);
    gtk_widget_show(socket);
    // Realized so the socket has a native window id before `page_socket_id` reads it.
    gtk_widget_realize(socket);
    auto view = pages_->make_view(gtk::page_socket_id(socket), entry.uri, first_script);
    if (!view) {
      log()->error("cannot show the page of window {}: {}", entry.page.label,
                   common::chained_text(view.error()));
      gtk_widget_destroy(socket);
      // No page took the kept state: the next try hands it over again.
      entry.page.kept.lost();
      return;
    }
    entry.socket = socket;
    entry.page.view = *view;
    gtk_widget_grab_focus(socket);
  }

  // Takes the page out of the window; the window process ends with its last page.
  void drop_view(WindowEntry& entry) {
    // A window without a page, such as a released hidden one, has nothing to drop.
    if (!entry.page.view) return;
    const std::uint64_t view = *entry.page.view;
    entry.page.view.reset();
    GtkWidget* socket = std::exchange(entry.socket, nullptr);
    pages_->drop_view(view);
    if (socket) gtk_widget_destroy(socket);
  }

  // Linear scan over all windows; an empty `view` never equals a number, so windows without a page
  // never match.
  WindowEntry* find_view(std::uint64_t view) {
    for (auto& [label, entry] : windows_) {
      if (entry->page.view == view) return entry.get();
    }
    return nullptr;
  }

  // A page's navigation away from our pages goes to the system's handler, as far as the
  // window may open links at all.
  void on_open(std::uint64_t view, const std::string& target) {
    // Views that no longer belong to any window, e.g. from a page just dropped, are ignored.
    WindowEntry* entry = find_view(view);
    if (!entry) return;
    // The result of opening is discarded; a refusal is logged with the URL passed through
    // `url_for_log`.
    if (auto allowed = may_open_url(entry->page.label, target); allowed) {
      (void)open_url(target);
    } else {
      // The refusal's text holds the whole URL, which may carry a state or a code.
      log()->warn("refused navigation to {} in window {}", common::url_for_log(target),
                  entry->page.label);
    }
  }

  void on_kept(std::uint64_t view, const std::string& text) {
    WindowEntry* w = find_view(view);
    if (!w) return;
    keeping_->told(w->page, text);
  }

  // The window process hears only our own pages.
  void on_message(std::uint64_t view, const std::string& text) {
    WindowEntry* w = find_view(view);
    if (!w) return;
    auto call = parse_page_call(text);
    // The reply finds its call by the page's number.
    if (!call || !call->id) return;
    std::string id_text = script_literal(*call->id);
    // The responder may run on any thread; it captures the view number rather than the label, so a
    // page made again for the same window never gets an older page's reply.
    Responder responder([this, view, id_text](bool ok, const common::Json& value) {
      std::string script = "window.__quenmarle_bridge && window.__quenmarle_bridge.reply(" +
                           id_text + ", " + (ok ? "true" : "false") + ", " + script_literal(value) +
                           ");";
      // Only to the page that asked: a page made again has its own calls.
      post([this, view, script = std::move(script)] { pages_->eval(view, script); });
    });
    // The window label is the one this view belongs to, whatever the page claims.
    route_call(*this, hooks_,
               Invocation{std::move(call->command), std::move(call->args), w->page.label,
                          std::move(responder)});
  }

  std::unique_ptr<gtk::SessionBus> session_bus_;
  GtkShellOptions options_;
  Hooks hooks_;
  std::thread::id main_thread_;
  std::optional<gtk::PageProcess> pages_;
  std::optional<gtk::PageKeeping> keeping_;
  GPtr<GdkPixbuf> icon_;
  std::unique_ptr<gtk::Tray> tray_;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

// Looks beside the running executable first, then at the build-time path when one is compiled in;
// an empty path tells `make_gtk_shell` that no program was found.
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

// Missing options get defaults before the shell is built; if `init` fails, the half-made shell is
// destroyed here and only the error is returned.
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
