#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "webview/invocation.h"

namespace app {

class App;

// Everything the decoder of one argument needs: both names for the error text, and the call.
struct ArgItem {
  std::string_view command;
  std::string_view key;  // the page key (lower camel case)
  const shell::Payload& payload;
};

// "invalid args `<key>` for command `<cmd>`: <detail>"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail);

common::Result<std::string> decode_text(const ArgItem& item);
common::Result<std::optional<std::string>> decode_optional_text(const ArgItem& item);
common::Result<bool> decode_flag(const ArgItem& item);
common::Result<std::optional<bool>> decode_optional_flag(const ArgItem& item);
common::Result<std::optional<std::uint32_t>> decode_optional_count(const ArgItem& item);
common::Result<std::vector<std::string>> decode_text_list(const ArgItem& item);
common::Result<std::optional<std::vector<std::string>>> decode_optional_text_list(
    const ArgItem& item);

// Argument specs for the command table: each names its page key and decodes one kind.
template <typename T, common::Result<T> (*Decode)(const ArgItem&)>
struct PageArg {
  using value_type = T;
  std::string_view key;
  common::Result<T> decode(std::string_view command, const shell::Payload& payload, App&) const {
    return Decode(ArgItem{command, key, payload});
  }
};

using Text = PageArg<std::string, &decode_text>;
using OptText = PageArg<std::optional<std::string>, &decode_optional_text>;
using Flag = PageArg<bool, &decode_flag>;
using OptFlag = PageArg<std::optional<bool>, &decode_optional_flag>;
using OptCount = PageArg<std::optional<std::uint32_t>, &decode_optional_count>;
using TextList = PageArg<std::vector<std::string>, &decode_text_list>;
using OptTextList = PageArg<std::optional<std::vector<std::string>>, &decode_optional_text_list>;

// The application handle: taken from the call, never from the payload; cannot fail.
struct AppArg {
  using value_type = std::reference_wrapper<App>;
  common::Result<value_type> decode(std::string_view, const shell::Payload&, App& app) const {
    return value_type(app);
  }
};

}  // namespace app
