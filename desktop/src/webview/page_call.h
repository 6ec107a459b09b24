#pragma once

// A command call as a page posts it, {"id":N,"cmd":"name","args":...}, read the same way by
// both backends. The calling window is never read from it: each backend takes it from how
// the call arrived.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace shell {

struct PageCall {
  // The page's own number for the call, when it gave an integer.
  std::optional<common::Json> id;
  std::string command;
  // {} when the page gave none.
  common::Json args;
};

// Nothing for anything but an object with the command's name as text.
std::optional<PageCall> parse_page_call(std::string_view text);

}  // namespace shell
