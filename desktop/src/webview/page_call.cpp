/*
 * Reads a page's posted call text, leniently parsed, into a PageCall.
 */
#include "webview/page_call.h"

namespace shell {

std::optional<PageCall> parse_page_call(std::string_view text) {
  auto call = common::parse_lenient(text);
  if (!call || !call->is_object()) return std::nullopt;
  auto cmd = call->find("cmd");
  if (cmd == call->end() || !cmd->is_string()) return std::nullopt;
  PageCall out{std::nullopt, cmd->get<std::string>(), common::Json::object()};
  // An id like 1.5 or "7" is left out; the call is still read.
  if (auto id = call->find("id"); id != call->end() && id->is_number_integer()) out.id = *id;
  if (auto args = call->find("args"); args != call->end()) out.args = std::move(*args);
  return out;
}

}  // namespace shell
