#include "webview/gtk/page_keeping.h"

namespace shell::gtk {

namespace {
// Drafts and screens, not documents: a page keeping more keeps nothing.
constexpr std::size_t kKeptMaxBytes = 1 << 20;
}  // namespace

std::optional<common::Json> parse_kept(std::string_view text) {
  if (text.size() > kKeptMaxBytes) return std::nullopt;
  auto kept = common::parse_lenient(text);
  if (!kept || !kept->is_object()) return std::nullopt;
  return kept;
}

void KeptPage::released(common::Json kept) {
  live_.reset();
  next_ = std::move(kept);
}

void KeptPage::lost() {
  if (live_) next_ = std::move(live_);
  live_.reset();
}

std::string KeptPage::take_script() {
  // Until the new page tells, it holds what it was handed.
  live_ = std::move(next_);
  next_.reset();
  if (!live_) return {};
  // A JSON value is a script literal (U+2028/2029 are valid in script strings since ES2019).
  return "window.__QUENMARLE_KEPT__ = " + common::to_compact(*live_) + ";";
}

}  // namespace shell::gtk
