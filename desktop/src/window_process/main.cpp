// The window process: the app's web pages, each in a plug embedded in a window of the app.
// It lives while some window has a page, so the app hidden to the tray holds no web engine.
// Everything a page asks goes to the app over the socket it was started with; it serves no
// file of its own and decides nothing.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "window_process/frame_channel.h"
#include "window_process/protocol.h"

// Last: the X11 macros it brings clash with names above.
#include <gtk/gtkx.h>

namespace window_process {
namespace {

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// An environment variable set while this process starts, the user's value given back after.
class ForThisStart {
 public:
  ForThisStart(const char* name, const char* value) : name_(name) {
    if (const char* user = getenv(name)) user_ = user;
    setenv(name, value, 1);
  }
  ~ForThisStart() {
    if (user_) {
      setenv(name_, user_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ForThisStart(const ForThisStart&) = delete;
  ForThisStart& operator=(const ForThisStart&) = delete;

 private:
  const char* name_;
  std::optional<std::string> user_;
};

bool is_app_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(kAppOrigin);
}

// Our pages are small and local: past these shares of the limit the web and network
// processes free caches and collect garbage early (less by default: a share of the machine's
// memory). Nothing is ever killed for its size.
constexpr guint kMemoryLimitMb = 192;
constexpr double kConservativeShare = 0.4;
constexpr double kStrictShare = 0.6;

// The plugs wear the pages' background until their page draws: a window shown again is never
// a flash of the theme's.
void wear_page_background() {
  GPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = std::string("window { background-color: ") + kBackgroundCss + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

class Pages;

struct View {
  std::uint64_t id = 0;
  GtkWidget* plug = nullptr;  // owns the web view
  WebKitWebView* web = nullptr;
  Pages* pages = nullptr;
};

class Pages {
 public:
  Pages(common::UniqueFd socket, const std::filesystem::path& data_dir)
      : channel_(
            std::move(socket),
            [this](const common::Json& header, std::string body) {
              on_frame(header, std::move(body));
            },
            [] { gtk_main_quit(); }) {
    std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>
        pressure(webkit_memory_pressure_settings_new(), &webkit_memory_pressure_settings_free);
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure.get(), kConservativeShare);
    webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), kStrictShare);
    // Before the first data manager: these reach the network process too.
    webkit_website_data_manager_set_memory_pressure_settings(pressure.get());
    const std::string base = profile_dir(data_dir).string();
    const std::string cache = base + "/Cache";
    GPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context_.reset(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                        "memory-pressure-settings", pressure.get(), nullptr)));
    // Pages from our own scheme, nothing to go back or forward to: no page or object caches.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context_.get(), kScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Pages*>(self)->request_asset(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), kScheme);
  }

  ~Pages() {
    for (auto& [id, view] : views_) gtk_widget_destroy(view->plug);
    for (auto& [id, request] : assets_) fail(request.get());
  }

  bool is_open() const { return channel_.is_open(); }
  // Started: what follows is the pages' own start.
  void ready() { channel_.send(encode(Ready{})); }

 private:
  void on_frame(const common::Json& header, std::string body) {
    auto message = decode_to_window(header, std::move(body));
    if (!message) return;
    std::visit([this](auto& m) { handle(std::move(m)); }, *message);
  }

  void handle(MakeView m) { make_view(m.view, m.socket, m.uri, m.first_script); }
  void handle(DropView m) {
    if (auto it = views_.find(m.view); it != views_.end()) {
      gtk_widget_destroy(it->second->plug);
      views_.erase(it);
    }
  }
  void handle(Eval m) {
    if (View* v = find(m.view)) {
      webkit_web_view_evaluate_javascript(v->web, m.script.c_str(),
                                          static_cast<gssize>(m.script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
  void handle(Ask m) { ask(m.view, m.ask, m.script); }
  void handle(AssetAnswer m) { answer_asset(std::move(m)); }

  View* find(std::uint64_t id) {
    auto it = views_.find(id);
    return it == views_.end() ? nullptr : it->second.get();
  }

  // In the web process of another view where there is one: one process for all our pages.
  void make_view(std::uint64_t id, std::uint64_t socket, const std::string& uri,
                 const std::string& first_script) {
    if (!id || !socket || find(id) || !is_app_uri(uri.c_str())) return;
    auto view = std::make_unique<View>();
    view->id = id;
    view->pages = this;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(first_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(
        content, "script-message-received::quenmarle",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* v = static_cast<View*>(data);
          v->pages->on_message(*v, result, Op::Call);
        }),
        view.get());
    webkit_user_content_manager_register_script_message_handler(content, "quenmarle");
    g_signal_connect(
        content, "script-message-received::quenmarle_kept",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* v = static_cast<View*>(data);
          v->pages->on_message(*v, result, Op::Kept);
        }),
        view.get());
    webkit_user_content_manager_register_script_message_handler(content, "quenmarle_kept");
    WebKitWebView* related = views_.empty() ? nullptr : views_.begin()->second->web;
    GtkWidget* web =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "user-content-manager", content, nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                          "user-content-manager", content, nullptr));
    g_object_unref(content);
    view->web = WEBKIT_WEB_VIEW(web);
    // The pages' own background until they draw: a window shown again is never a flash of white.
    const GdkRGBA background{kBackground[0] / 255.0, kBackground[1] / 255.0, kBackground[2] / 255.0,
                             1.0};
    webkit_web_view_set_background_color(view->web, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(view->web);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Our pages never go back or forward.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Forms and text, drawn without the GPU: composited on it, the web process holds well over
    // a hundred MB more (GL buffers and layers) and starts slower.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(web, "decide-policy", G_CALLBACK(&Pages::on_decide_policy), view.get());
    g_signal_connect(web, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    view->plug = gtk_plug_new(static_cast<Window>(socket));
    gtk_container_add(GTK_CONTAINER(view->plug), web);
    webkit_web_view_load_uri(view->web, uri.c_str());
    gtk_widget_show_all(view->plug);
    views_.emplace(id, std::move(view));
  }

  // `op` is Call or Kept (what the page keeps, as text).
  void on_message(View& v, WebKitJavascriptResult* result, Op op) {
    // Only our own pages may call; a page that navigated elsewhere is not heard.
    if (!is_app_uri(webkit_web_view_get_uri(v.web))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
    if (!text) return;
    std::string_view body(text.get());
    if (body.size() > kMaxBodyBytes) return;
    if (op == Op::Kept) {
      channel_.send(encode(Kept{v.id, std::string(body)}));
    } else {
      channel_.send(encode(Call{v.id, std::string(body)}));
    }
  }

  // Navigation stays on our own pages; the app decides about anything else.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    v->pages->channel_.send(encode(Open{v->id, uri ? uri : ""}));
    return TRUE;
  }

  void ask(std::uint64_t id, std::uint64_t ask, const std::string& script) {
    View* v = find(id);
    if (!v) {
      channel_.send(encode(Answer{ask, {}}));
      return;
    }
    struct Asked {
      Pages* pages;
      std::uint64_t ask;
    };
    webkit_web_view_evaluate_javascript(
        v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::string json;
          if (value) {
            if (char* text = jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          if (json.size() > kMaxBodyBytes) json.clear();
          asked->pages->channel_.send(encode(Answer{asked->ask, std::move(json)}));
        },
        new Asked{this, ask});
  }

  void request_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
      fail(request);
      return;
    }
    std::string_view rest = std::string_view(uri).substr(kAppOrigin.size() - 1);
    const std::uint64_t id = ++next_asset_;
    assets_.emplace(id,
                    GPtr<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))));
    channel_.send(encode(AssetAsk{id, std::string(rest.substr(0, rest.find_first_of("?#")))}));
  }

  static void fail(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  void answer_asset(AssetAnswer answer) {
    auto it = assets_.find(answer.request);
    if (it == assets_.end()) return;
    GPtr<WebKitURISchemeRequest> request = std::move(it->second);
    assets_.erase(it);
    auto held = std::make_unique<std::string>(std::move(answer.body));
    const gsize size = held->size();
    const char* bytes = held->data();
    // The bytes stay with the string until the stream lets go of them.
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes, size, +[](gpointer p) { delete static_cast<std::string*>(p); }, held.release());
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes));
    g_bytes_unref(gbytes);
    GPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
    if (answer.csp) {
      soup_message_headers_append(headers, "Content-Security-Policy", answer.csp->c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_content_type(response.get(), answer.mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
  }

  FrameChannel channel_;
  GPtr<WebKitWebContext> context_;
  std::map<std::uint64_t, std::unique_ptr<View>> views_;
  std::map<std::uint64_t, GPtr<WebKitURISchemeRequest>> assets_;
  std::uint64_t next_asset_ = 0;
};

}  // namespace
}  // namespace window_process

int main(int argc, char** argv) {
  // Goes with the app, whatever way the app ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with(window_process::kDataDirFlag)) {
      data_dir = std::string(arg.substr(window_process::kDataDirFlag.size()));
    }
  }
  if (data_dir.empty() || getppid() == 1) return 2;
  std::optional<window_process::Pages> pages;
  {
    // Pages draw without the GPU (the web views' policy): this process loads no GL driver
    // (tens of MB, and a slower start) — GDK's GL is off and WebKit's probe finds no EGL
    // vendor. Both are read here only; the web processes, which need EGL, start with the
    // user's values.
    const window_process::ForThisStart no_gl("GDK_GL", "disable");
    const window_process::ForThisStart no_egl("__EGL_VENDOR_LIBRARY_FILENAMES", "");
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "window process: cannot open the display\n");
      return 1;
    }
    window_process::wear_page_background();
    pages.emplace(common::UniqueFd(window_process::kSocketFd), data_dir);
  }
  if (!pages->is_open()) return 2;
  pages->ready();
  gtk_main();
  return 0;
}
