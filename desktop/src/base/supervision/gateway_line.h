// A line of the gateway's own form: "<ISO timestamp> [<subsystem>] <message>". Whatever a
// remote party gets the gateway to log (an Origin, a user name, a message body) sits inside a
// message, never where a timestamp and a tag open the line, so only a line's opening counts.
#pragma once

#include <optional>
#include <string_view>

namespace base {

// The message of the line the gateway prints once a signal made it re-read its config and
// plugins.
inline constexpr std::string_view kGatewayReloadMessage = "reloaded config and plugins";

struct GatewayLine {
  std::string_view tag;      // the subsystem, without brackets: "gateway", "telegram", ...
  std::string_view message;  // the rest after the tag and one space
};

// Nothing for a line of any other form. A trailing CR is no part of the message.
std::optional<GatewayLine> parse_gateway_line(std::string_view line);

// A line of the gateway's own form, with `tag`, whose message starts with `start`.
bool gateway_line_opens(std::string_view line, std::string_view tag, std::string_view start);

// The gateway's reload line, under its own tag or the reload subsystem's.
bool is_gateway_reload_line(std::string_view line);

}  // namespace base
