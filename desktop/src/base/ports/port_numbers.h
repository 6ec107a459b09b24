// The product's fixed port numbers, in one place. The service's and the gateway's may be
// moved by their configuration; these are the defaults.
#pragma once

#include <array>
#include <cstdint>

namespace base {

inline constexpr std::uint16_t kServicePort = 7523;
inline constexpr std::uint16_t kGatewayPort = 18789;
// The gateway's browser-control port, beside it.
inline constexpr std::uint16_t kBrowserControlPort = 18791;
inline constexpr std::array<std::uint16_t, 3> kProductPorts = {kServicePort, kGatewayPort,
                                                               kBrowserControlPort};

}  // namespace base
