#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace desktop_ui {

struct LogicalSize {
  int width = 0;
  int height = 0;
};

struct LogicalPosition {
  int x = 0;
  int y = 0;
};

// A window the shell creates. Only "main" is created at start-up; the overlays are
// created by native commands from the same records.
struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // asset path, e.g. "/index.html"
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size = std::nullopt;
  std::optional<LogicalSize> max_inner_size = std::nullopt;
  bool create_at_startup = false;
  bool center = false;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool transparent = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  // Overlays put their top-left corner this far left of and above the primary
  // monitor's bottom-right corner (logical units); fallback_position is used when no
  // monitor is known.
  std::optional<LogicalSize> offset_from_bottom_right = std::nullopt;
  std::optional<LogicalPosition> fallback_position = std::nullopt;
};

struct CspDirective {
  std::string_view name;
  std::span<const std::string_view> sources;
};

// Which windows may call one shell operation (the "shell:" commands).
struct ShellGrant {
  std::string_view operation;
  std::span<const std::string_view> windows;
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // names the per-user web-view data folder
  std::string_view package_name;
  std::string_view package_description;
  std::string_view package_authors;
  std::span<const WindowConfig> windows;
  std::span<const CspDirective> content_security_policy;
  std::span<const ShellGrant> shell_grants;
  std::string_view open_url_pattern;
  std::string_view external_service_binary;
};

const AppConfig& app_config();

// The window record for a label, or nullptr.
const WindowConfig* find_window(std::string_view label);

// The configured policy as one header value ("; " between directives).
std::string_view configured_content_security_policy();

// Shell operations ("shell:...") follow the grants; every known window may call
// every native command; an unknown window may call nothing.
bool window_may_call(std::string_view window_label, std::string_view command);

// The open-link restriction: "mailto:", "tel:", "http://" or "https://" followed by
// at least one word character and one more character.
bool url_may_be_opened(std::string_view url);

}  // namespace desktop_ui
