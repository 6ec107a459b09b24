/*
 * Opens non-blocking Unix sockets bound to either an abstract name or a filesystem path, so that a
 * later reached() call can tell whether anyone connected or sent to them. listen builds the
 * address, binds it, and only stream sockets go on to listen(). An OwnedPath held by the listener
 * deletes a path-bound socket file when it is destroyed.
 */
#include "platform/unix_listener.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "common/random.h"

namespace platform {

// Abstract listeners hold an empty path, so nothing is removed for them. Removal errors are
// ignored.
UnixListener::OwnedPath::~OwnedPath() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(path_, ec);
}

common::Result<UnixListener> UnixListener::listen(const std::string& name, Kind kind,
                                                  bool on_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading NUL, and the length says where the name ends.
  const std::size_t offset = on_path ? 0 : 1;
  // The name plus its offset must stay below the size of sun_path. Because the address is
  // zero-filled, a path name therefore always keeps a terminating NUL.
  if (name.empty() || name.size() + offset >= sizeof(address.sun_path)) {
    return common::Error{"cannot listen on a Unix socket", "the name is empty or too long"};
  }
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // The length covers only the name bytes. For example, a 42-character abstract name gives
  // offsetof(sun_path) + 1 + 42, with no trailing NUL.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
  const int type = kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  common::UniqueFd fd(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return common::Error{"cannot make a Unix socket", std::strerror(errno)};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return common::Error{"cannot bind a Unix socket", std::strerror(errno)};
  }
  // Ownership of the file starts only after bind succeeds, so a failed listen() below still
  // deletes the bound path.
  OwnedPath owned(on_path ? std::filesystem::path(name) : std::filesystem::path());
  if (kind == Kind::Stream && ::listen(fd.get(), 8) != 0) {
    return common::Error{"cannot listen on a Unix socket", std::strerror(errno)};
  }
  return UnixListener(std::move(fd), kind, std::move(owned));
}

// The name is "quenmarle-" followed by 32 random alphanumerics, 42 characters in all.
std::string UnixListener::fresh_name() {
  return "quenmarle-" + common::random_alnum(32);
}

// Drains everything pending. Each queued connection is accepted and closed at once, or one byte of
// each datagram is read, with MSG_TRUNC discarding the rest. Because the socket is non-blocking,
// the loop stops at the first failing call, which includes the queue being empty. The result is
// true if at least one item was taken.
bool UnixListener::reached() {
  bool any = false;
  for (;;) {
    if (kind_ == Kind::Stream) {
      common::UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) break;
    } else {
      char byte = 0;
      if (::recv(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_TRUNC) < 0) break;
    }
    any = true;
  }
  return any;
}

}  // namespace platform
