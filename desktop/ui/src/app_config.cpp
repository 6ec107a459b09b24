/*
 * Holds the compiled-in application configuration as constexpr tables and answers lookups over
 * them: the window record for a label, the policy text, which window may call a command, and
 * whether a link may be opened. Every record is a static array that k_config refers to through
 * spans, so returned pointers and views stay valid for the whole program. window_may_call first
 * requires a known window label, then lets any non-shell command through and checks shell:
 * commands against the grant table. url_may_be_opened reproduces open_url_pattern by hand instead
 * of running a regex.
 */
#include "desktop_ui/app_config.h"

#include <algorithm>
#include <array>

namespace desktop_ui {
namespace {

using namespace std::string_view_literals;

// find_window searches this array by label, so the first record with a label wins. Only main is
// created at start-up; the two overlays are placed by offset_from_bottom_right, or at 80,80 when
// no monitor is known.
constexpr std::array k_windows{
    WindowConfig{
        .label = "main",
        .title = "Quenmarle",
        .page = "/index.html",
        .inner_size = {1080, 640},
        .min_inner_size = LogicalSize{900, 600},
        .create_at_startup = true,
        .center = true,
        // The page draws its own title bar, drag region and window buttons.
        .decorations = false,
    },
    WindowConfig{
        .label = "prompt-overlay",
        .title = "Quenmarle — Approval",
        .page = "/prompt-overlay.html",
        .inner_size = {420, 360},
        .decorations = false,
        .resizable = false,
        .always_on_top = true,
        .skip_taskbar = true,
        .offset_from_bottom_right = LogicalSize{436, 424},
        .fallback_position = LogicalPosition{80, 80},
    },
    WindowConfig{
        .label = "reminder-overlay",
        .title = "Quenmarle — Reminders",
        .page = "/reminder-overlay.html",
        .inner_size = {380, 420},
        .decorations = false,
        .resizable = false,
        .always_on_top = true,
        .skip_taskbar = true,
        .offset_from_bottom_right = LogicalSize{393, 481},
        .fallback_position = LogicalPosition{80, 80},
    },
};

// These arrays back the spans in k_policy, so they must keep static storage.
constexpr std::array k_default_src{"'self'"sv, "blob:"sv};
constexpr std::array k_connect_src{"http://127.0.0.1:7523"sv, "http://127.0.0.1:18789"sv,
                                   "ws://127.0.0.1:18789"sv};
constexpr std::array k_style_src{"'self'"sv, "'unsafe-inline'"sv};
constexpr std::array k_img_src{"'self'"sv, "data:"sv, "blob:"sv};
constexpr std::array k_media_src{"'self'"sv, "data:"sv, "blob:"sv};

// No script-src here: serve_asset adds one with 'self' and the script hashes.
constexpr std::array k_policy{
    CspDirective{"default-src", k_default_src}, CspDirective{"connect-src", k_connect_src},
    CspDirective{"style-src", k_style_src},     CspDirective{"img-src", k_img_src},
    CspDirective{"media-src", k_media_src},
};

// This is a hand-written copy of k_policy joined with "; ". If one is edited without the other,
// configured_content_security_policy disagrees with the policy that page_content_security_policy
// builds from k_policy.
constexpr std::string_view k_policy_text =
    "default-src 'self' blob:; "
    "connect-src http://127.0.0.1:7523 http://127.0.0.1:18789 ws://127.0.0.1:18789; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' data: blob:";

// Must list every label in k_windows for the every-window grants to cover them all.
constexpr std::array k_every_window{"main"sv, "prompt-overlay"sv, "reminder-overlay"sv};
constexpr std::array k_main_only{"main"sv};

// A shell: command missing from this table is refused for every window, since window_may_call
// needs a grant to exist.
constexpr std::array k_shell_grants{
    ShellGrant{"shell:app_version", k_every_window},
    ShellGrant{"shell:emit", k_every_window},
    ShellGrant{"shell:window_close", k_every_window},
    ShellGrant{"shell:window_start_drag", k_every_window},
    ShellGrant{"shell:window_minimize", k_main_only},
    ShellGrant{"shell:window_toggle_maximize", k_main_only},
    ShellGrant{"shell:dialog_save", k_main_only},
    ShellGrant{"shell:dialog_open", k_main_only},
    ShellGrant{"shell:open_url", k_main_only},
};

constexpr AppConfig k_config{
    .product_name = "Quenmarle",
    .version = "0.1.349",
    .identifier = "ai.dravimor.velmoran",
    .package_name = "dravimor-velmoran-app",
    .package_description = "Dravimor Velmoran Desktop App",
    .package_authors = "",
    .windows = k_windows,
    .content_security_policy = k_policy,
    .shell_grants = k_shell_grants,
    .open_url_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
    .external_service_binary = "binaries/velmoran-service",
};

// ASCII letters, digits and underscore stand in for \w.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const AppConfig& app_config() {
  return k_config;
}

const WindowConfig* find_window(std::string_view label) {
  // The projection compares each record's label with the argument.
  const auto it = std::ranges::find(k_windows, label, &WindowConfig::label);
  // &*it points into the static array, so the pointer never dangles.
  return it == k_windows.end() ? nullptr : &*it;
}

std::string_view configured_content_security_policy() {
  return k_policy_text;
}

bool window_may_call(std::string_view window_label, std::string_view command) {
  // An unknown label is refused before anything else, so even non-shell commands need a configured
  // window: "main" calling "foo" passes, "popup" calling "foo" fails.
  if (find_window(window_label) == nullptr) return false;
  if (!command.starts_with("shell:")) return true;
  // Example: prompt-overlay calling shell:window_minimize finds the grant but not its label in
  // k_main_only, so the answer is false.
  const auto grant = std::ranges::find(k_shell_grants, command, &ShellGrant::operation);
  return grant != k_shell_grants.end() &&
         std::ranges::find(grant->windows, window_label) != grant->windows.end();
}

bool url_may_be_opened(std::string_view url) {
  std::string_view rest;
  for (const std::string_view scheme : {"mailto:"sv, "tel:"sv, "http://"sv, "https://"sv}) {
    if (url.starts_with(scheme)) {
      rest = url.substr(scheme.size());
      break;
    }
  }
  // A word character, then at least one more character that is not a line break
  // (the pattern's ".+" after "\w+").
  return rest.size() >= 2 && is_word_char(rest[0]) && rest[1] != '\n';
}

}  // namespace desktop_ui
