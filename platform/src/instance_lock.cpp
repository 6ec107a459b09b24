/*
 * Keeps one running instance per data folder. An exclusive flock on a lock file decides which
 * process owns it, and the owner then listens on a Unix socket beside it, where a later launch
 * sends "show\n" to bring the first instance forward. Calls go try_acquire first, then optionally
 * listen_for_activation; State's destructor stops the listener thread through a wake pipe before
 * its descriptors close, then removes the socket file. Both sides check that the peer runs as the
 * same user.
 */
#include "platform/instance_lock.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace platform {

namespace {

constexpr const char* kLockName = "velmoran.lock";
constexpr const char* kSocketName = "velmoran.sock";
constexpr std::string_view kActivate = "show\n";

// A path plus its terminating NUL must fit in sun_path; longer paths give nullopt rather than
// being truncated.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// SO_PEERCRED reports the uid of the other end; only this process's own uid is accepted.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

struct InstanceLock::State {
  common::UniqueFd lock_fd;
  common::UniqueFd listen_fd;
  common::UniqueFd wake_read;
  common::UniqueFd wake_write;
  std::filesystem::path socket_path;
  std::thread listener;

  // A byte on the wake pipe makes the listener's poll return and the thread exit; join then waits
  // for it. Without a running thread this does nothing.
  void stop_listener() {
    if (listener.joinable()) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_write.get(), &b, 1);
      listener.join();
    }
  }

  ~State() {
    stop_listener();
    // Set only after listen_for_activation succeeded.
    if (listen_fd) {
      // Still ours: we hold the lock, so no other instance can have bound it since.
      std::error_code ec;
      std::filesystem::remove(socket_path, ec);
    }
  }
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

// Returns nullopt when the lock file cannot be opened (O_NOFOLLOW also refuses a symlink there) or
// another process holds the lock; the lock lasts while lock_fd stays open.
std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  auto path = data_dir / kLockName;
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  int rc;
  // Retried only on signal interruption; LOCK_NB makes a held lock fail at once instead of
  // blocking.
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  auto state = std::make_unique<State>();
  state->lock_fd = std::move(fd);
  state->socket_path = data_dir / kSocketName;
  return InstanceLock(std::move(state));
}

// Replaces any earlier listener; on_activate runs on the listener thread, not the caller's.
common::Status InstanceLock::listen_for_activation(std::function<void()> on_activate) {
  State& s = *state_;
  s.stop_listener();
  s.listen_fd.reset();
  auto addr = socket_address(s.socket_path);
  if (!addr) return common::Error{"socket path too long: " + s.socket_path.string()};
  std::error_code ec;
  // A socket left by a crashed instance; we hold the lock, so it cannot be live.
  std::filesystem::remove(s.socket_path, ec);
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::Error{std::strerror(errno)};
  // With umask 0077 bind creates the socket file owner-only, so other users cannot connect to it.
  mode_t old_mask = ::umask(0077);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd.get(), 8) != 0) {
    return common::Error{"cannot listen on " + s.socket_path.string() + ": " +
                         std::strerror(errno)};
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return common::Error{std::strerror(errno)};
  s.wake_read = common::UniqueFd(pipe_fds[0]);
  s.wake_write = common::UniqueFd(pipe_fds[1]);
  s.listen_fd = std::move(fd);
  s.listener = std::thread(
      [listen = s.listen_fd.get(), wake = s.wake_read.get(), cb = std::move(on_activate)] {
        for (;;) {
          pollfd fds[2] = {{listen, POLLIN, 0}, {wake, POLLIN, 0}};
          int pr = ::poll(fds, 2, -1);
          if (pr < 0 && errno == EINTR) continue;
          // Any event on the wake pipe, its hang-up included, ends the thread.
          if (pr < 0 || (fds[1].revents != 0)) return;
          if (!(fds[0].revents & POLLIN)) continue;
          common::UniqueFd conn(::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC));
          if (!conn) continue;
          if (!peer_is_same_user(conn.get())) continue;
          // A short read deadline so a silent client cannot stall the listener.
          pollfd cp{conn.get(), POLLIN, 0};
          // Gives a connected client at most two seconds to send its message.
          if (::poll(&cp, 1, 2000) <= 0) continue;
          char buf[16];
          ssize_t n = ::read(conn.get(), buf, sizeof buf);
          // One read must return exactly the five bytes "show\n"; anything else, including the
          // message split over two reads, is ignored.
          if (n == static_cast<ssize_t>(kActivate.size()) &&
              std::string_view(buf, static_cast<std::size_t>(n)) == kActivate) {
            cb();
          }
        }
      });
  return {};
}

// Client side: connects to the owner's socket, refuses an owner of another uid, then sends the
// message; MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE.
common::Status activate_running_instance(const std::filesystem::path& data_dir) {
  auto path = data_dir / kSocketName;
  auto addr = socket_address(path);
  if (!addr) return common::Error{"socket path too long: " + path.string()};
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::Error{std::strerror(errno)};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return common::Error{"cannot reach the running instance: " + std::string(std::strerror(errno))};
  }
  if (!peer_is_same_user(fd.get())) return common::Error{"the running instance is not ours"};
  ssize_t n = ::send(fd.get(), kActivate.data(), kActivate.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(kActivate.size())) return common::Error{std::strerror(errno)};
  return {};
}

}  // namespace platform
