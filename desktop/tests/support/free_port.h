#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace testing_support {

// A port nothing listens on right now.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Start-up and quitting clear our user's listeners on the gateway's ports, which are read once
// per process: each test process takes a free one, so a parallel test's listener or the
// developer's own gateway on the default ports is never touched.
inline const bool kOwnGatewayPort =
    ::setenv("QUENMARLE_GATEWAY_PORT", std::to_string(free_port()).c_str(), 0) == 0;

}  // namespace testing_support
