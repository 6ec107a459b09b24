/*
 * Speaks HTTP by hand over loopback sockets, so tests control every header byte. http_request
 * builds the request text, http_exchange sends it and parses the whole reply, and sign_in chains
 * the two to turn a login URL into a cookie. SseReader keeps one connection open and accumulates
 * everything received until a marker appears.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

struct HttpReply {
  int status = 0;
  // A later header with the same name overwrites an earlier one.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One plain HTTP/1.1 exchange over loopback with "Connection: close"; headers are sent exactly
// as given, so tests can forge Host and Origin.
inline std::optional<HttpReply> http_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (;;) {
    // Reading until the peer closes depends on the request asking for "Connection: close".
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  // Twelve bytes is the shortest status line prefix, such as "HTTP/1.1 200".
  if (end == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpReply reply;
  // The code sits after the nine characters of "HTTP/1.1 ".
  reply.status = std::stoi(raw.substr(9, 3));
  // Header parsing starts on the line after the status line and stops at the blank line.
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lowered so lookups such as "set-cookie" match any case the server sends.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
    }
    pos = eol + 2;
  }
  // Everything after the blank line is the body, unparsed, whatever its length or encoding.
  reply.body = raw.substr(end + 4);
  return reply;
}

// Builds a request; empty header values are left out.
inline std::string http_request(const std::string& method, const std::string& target,
                                const std::string& host, const std::string& cookie = {},
                                const std::string& origin = {}, const std::string& body = {},
                                const std::string& referer = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + host + "\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  if (!referer.empty()) r += "Referer: " + referer + "\r\n";
  // A POST always gets Content-Length, "0" when the body is empty.
  if (!body.empty() || method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "Connection: close\r\n\r\n" + body;
  return r;
}

// Opens the one-time login URL like a browser; the session cookie ("qm_session=...") it sets,
// or an empty text.
inline std::string sign_in(std::uint16_t port, const std::string& login_url) {
  // Only the path from "/__bridge/login" on is sent; the scheme and host of the URL are dropped.
  const auto path = login_url.find("/__bridge/login");
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (path == std::string::npos) return {};
  auto reply = http_exchange(port, http_request("GET", login_url.substr(path), host));
  if (!reply) return {};
  // operator[] yields an empty value when no cookie was set, so the result is then empty; the
  // cookie attributes after the first ';' are cut off.
  const std::string& set = reply->headers["set-cookie"];
  return set.substr(0, set.find(';'));
}

// An open event stream: reads until `marker` shows up in what arrived.
class SseReader {
 public:
  SseReader(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  ~SseReader() { ::close(fd_); }
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  // True once `marker` arrived; false when the stream ended first or `limit` passed.
  bool read_until(const std::string& marker,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Data keeps accumulating across calls, so a marker that arrived earlier satisfies a later
    // call at once.
    while (seen_.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits at most the time left before the deadline.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The server closing the stream or an error ends the wait as a failure.
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& seen() const { return seen_; }

 private:
  int fd_ = -1;
  std::string seen_;
};

}  // namespace testing_support
