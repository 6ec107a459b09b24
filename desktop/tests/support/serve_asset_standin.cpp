// Stand-in for the embedded front end in builds without npm: every path is one plain page.
#include "desktop_ui/assets.h"

namespace desktop_ui {

AssetResponse serve_asset(std::string_view, bool bridge_over_http, std::uint16_t) {
  std::string csp = "default-src 'self'";
  if (bridge_over_http) csp += "; connect-src 'self'";
  return AssetResponse{"<!doctype html><title>Quenmarle</title><h1>Quenmarle</h1>",
                       "text/html; charset=utf-8", csp};
}

}  // namespace desktop_ui
