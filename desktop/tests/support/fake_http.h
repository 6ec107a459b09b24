/*
 * Serves loopback HTTP on its own thread: the constructor binds and listens, then serve accepts
 * connections one at a time. Each connection is read until its headers and declared body are in,
 * recorded under the mutex, answered by the handler and closed. In silent mode connections stay
 * open, unanswered, until destruction. The destructor sets stop_, which the loop sees within one
 * 50 ms poll, joins, then closes held connections and the listener.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace testing_support {

// A loopback HTTP server for tests: answers every request with what `reply` returns for its
// request line, and keeps the raw requests. With `silent` it accepts and never answers.
class FakeHttp {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Reply(const std::string& method, const std::string& target)>;

  explicit FakeHttp(Handler reply, bool silent = false, std::uint16_t port = 0)
      : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back the port actually bound.
    addr.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // The thread starts last, after every field serve reads is set.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttp() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout makes the loop recheck stop_ about every 50 ms even with no clients.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (silent_) {
        // Only the serve thread touches held_ while it runs; the destructor reads it after the
        // join.
        held_.push_back(c);
        continue;
      }
      std::string raw;
      char buf[4096];
      for (;;) {
        auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = raw.find("Content-Length: ");
          // Only an exact "Content-Length: " (16 characters) inside the header block counts;
          // otherwise no body is awaited.
          std::size_t want =
              cl == std::string::npos || cl > end ? 0 : std::stoul(raw.substr(cl + 16));
          if (raw.size() >= end + 4 + want) break;
        }
        pollfd q{c, POLLIN, 0};
        // Two seconds with no new data ends the read with whatever has arrived.
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(raw);
      }
      auto sp1 = raw.find(' ');
      auto sp2 = raw.find(' ', sp1 + 1);
      // The method is the text before the first space and the target the text up to the second, so
      // "GET /x HTTP/1.1" gives "GET" and "/x".
      Reply r = reply_(raw.substr(0, sp1), raw.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                        " X\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  Handler reply_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

}  // namespace testing_support
