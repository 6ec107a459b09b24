#pragma once

// What a window's page keeps for the page made after it (its screen, drafts): asked for as
// the page is given back, told by the page whenever it changes (a page lost with its window
// process comes back as it was), handed to the next page once.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace shell::gtk {

// An object the page gave as what it keeps, nothing for anything else (or too large).
std::optional<common::Json> parse_kept(std::string_view text);

class KeptPage {
 public:
  // The running page says what it keeps now.
  void told(common::Json kept) { live_ = std::move(kept); }
  // The page was given back keeping `kept`.
  void released(common::Json kept);
  // The page went without a word (its process ended): the next one gets what it told last.
  void lost();
  // Script that hands what is kept to a new page, before its own scripts; empty for none.
  // What it hands is handed once.
  std::string take_script();

 private:
  std::optional<common::Json> live_;
  std::optional<common::Json> next_;
};

}  // namespace shell::gtk
