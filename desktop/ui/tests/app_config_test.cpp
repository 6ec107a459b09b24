/*
 * Checks the compiled-in application configuration against fixed expected values: identity fields,
 * window settings looked up by label through find_window(), the policy text from
 * configured_content_security_policy(), and the answers of window_may_call() and
 * url_may_be_opened(). Each window's page must also resolve in the embedded asset table through
 * detail::find_asset. The permission and URL tests are driven by tables, so a new grant or scheme
 * is covered by adding a row with its expected answer.
 */
#include "desktop_ui/app_config.h"

#include <string>

#include <gtest/gtest.h>

#include "asset_table.h"

namespace desktop_ui {
namespace {

TEST(AppConfig, IdentityAndMainWindow) {
  const AppConfig& config = app_config();
  EXPECT_EQ(config.product_name, "Quenmarle");
  EXPECT_EQ(config.version, "0.1.349");
  EXPECT_EQ(config.identifier, "ai.dravimor.velmoran");

  const WindowConfig* main = find_window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Quenmarle");
  EXPECT_EQ(main->page, "/index.html");
  EXPECT_EQ(main->inner_size.width, 1080);
  EXPECT_EQ(main->inner_size.height, 640);
  // min_inner_size is optional, so ASSERT stops the test before an empty value would be
  // dereferenced on the next lines.
  ASSERT_TRUE(main->min_inner_size.has_value());
  EXPECT_EQ(main->min_inner_size->width, 900);
  EXPECT_EQ(main->min_inner_size->height, 600);
  EXPECT_FALSE(main->max_inner_size.has_value());
  EXPECT_TRUE(main->center);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->resizable);
  EXPECT_FALSE(main->zoom_hotkeys_enabled);
  EXPECT_FALSE(main->always_on_top);

  // Counts the windows created at startup while checking that every window's page is embedded;
  // exactly one such window is expected.
  int at_startup = 0;
  for (const WindowConfig& window : config.windows) {
    at_startup += window.create_at_startup ? 1 : 0;
    // Streaming the label makes a failure name the window whose page is missing.
    EXPECT_NE(detail::find_asset(window.page), nullptr) << window.label;
  }
  EXPECT_EQ(at_startup, 1);
  // Window lookup is case-sensitive: "Main" must not find "main".
  EXPECT_EQ(find_window("Main"), nullptr);
}

TEST(AppConfig, OverlaysAreFramelessFixedAndOnTop) {
  // Both overlays must share the same frame, size, stacking and startup settings, and each must
  // have a fallback position.
  for (const auto label : {"prompt-overlay", "reminder-overlay"}) {
    const WindowConfig* overlay = find_window(label);
    ASSERT_NE(overlay, nullptr) << label;
    EXPECT_FALSE(overlay->decorations) << label;
    EXPECT_FALSE(overlay->resizable) << label;
    EXPECT_TRUE(overlay->always_on_top) << label;
    EXPECT_FALSE(overlay->create_at_startup) << label;
    ASSERT_TRUE(overlay->fallback_position.has_value()) << label;
    EXPECT_EQ(overlay->fallback_position->x, 80);
  }
  EXPECT_EQ(find_window("prompt-overlay")->title, "Quenmarle — Approval");
  // offset_from_bottom_right is dereferenced without a has_value check, so the reminder overlay is
  // expected to carry one.
  EXPECT_EQ(find_window("reminder-overlay")->offset_from_bottom_right->height, 481);
}

TEST(AppConfig, PolicyTextIsTheDirectivesInOrder) {
  std::string joined;
  // Rebuilds the policy text: directives are joined by "; ", and each name is followed by its
  // sources, each after one space. For example, "default-src" with 'self' and blob: gives
  // "default-src 'self' blob:".
  for (const CspDirective& directive : app_config().content_security_policy) {
    if (!joined.empty()) joined += "; ";
    joined += directive.name;
    for (const auto source : directive.sources) joined += " " + std::string(source);
  }
  EXPECT_EQ(joined, configured_content_security_policy());
  // The configured policy has no script-src; serve_asset appends one per HTML response, together
  // with the script hashes.
  EXPECT_EQ(joined.find("script-src"), std::string::npos);
  EXPECT_TRUE(joined.starts_with("default-src 'self' blob:; connect-src http://127.0.0.1:7523"));
}

TEST(WindowMayCall, ShellOperationsFollowTheWindowsGrants) {
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  // Besides each window's grants, the rows expect denial for a bare "shell:" prefix, an unknown
  // window, an empty label and a label in the wrong case.
  const Case cases[] = {
      {"main", "shell:dialog_open", true},
      {"main", "shell:dialog_save", true},
      {"main", "shell:open_url", true},
      {"main", "shell:window_minimize", true},
      {"main", "shell:window_toggle_maximize", true},
      {"main", "shell:window_close", true},
      {"prompt-overlay", "shell:dialog_open", false},
      {"prompt-overlay", "shell:open_url", false},
      {"prompt-overlay", "shell:window_minimize", false},
      {"prompt-overlay", "shell:window_close", true},
      {"prompt-overlay", "shell:window_start_drag", true},
      {"reminder-overlay", "shell:emit", true},
      {"reminder-overlay", "shell:app_version", true},
      {"reminder-overlay", "shell:window_toggle_maximize", false},
      {"reminder-overlay", "shell:dialog_save", false},
      {"main", "shell:window_create", false},
      {"main", "shell:", false},
      {"prompt-overlay", "velmoran_api_proxy", true},
      {"reminder-overlay", "close_reminder_overlay", true},
      {"devtools", "velmoran_api_proxy", false},
      {"", "shell:app_version", false},
      {"MAIN", "shell:app_version", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_may_call(c.window, c.command), c.allowed) << c.window << " " << c.command;
  }
}

TEST(UrlMayBeOpened, OnlyWebMailAndPhoneTargets) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // By these rows, the scheme must be lower case and one of http, https, mailto or tel. A web host
  // such as "x" with no dot, a host starting with '-', and a control character are all refused.
  const Case cases[] = {
      {"https://example.com", true},
      {"http://a.b", true},
      {"mailto:someone@example.com", true},
      {"tel:12", true},
      {"https://x", false},
      {"https://", false},
      {"https://-example.com", false},
      {"https://a\nb", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"ftp://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_may_be_opened(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace desktop_ui
